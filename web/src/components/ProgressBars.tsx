// Download progress: one bar for one download, small bars and a count for several. A bar has a
// row of its own at the full width of the block; the label, the speed and the count go below it,
// so long model names can never squeeze the bar away.
export interface ProgressItem {
  id: string;
  percentage: number;
  label?: string;
  speed?: number;
}

export function ProgressBars(props: {
  items: ProgressItem[];
  size?: "small" | "medium" | "large";
  showSpeed?: boolean;
  showLabel?: boolean;
}) {
  const { items, size = "medium" } = props;
  if (items.length === 0) return null;
  const clamp = (p: number) => Math.max(0, Math.min(100, p));
  if (items.length === 1) {
    const item = items[0];
    const label = props.showLabel && item.label;
    return (
      <div className={`progress-bars progress-bars--${size}`}>
        <div
          id={item.id}
          className="progress-bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={clamp(item.percentage)}
        >
          <div className="progress-bar__fill" style={{ width: `${clamp(item.percentage)}%` }} />
        </div>
        {(label || props.showSpeed) && (
          <div className="progress-bars__meta">
            {label && <span className="progress-bars__label">{item.label}</span>}
            {props.showSpeed && (
              <span className="progress-bars__speed">
                {item.speed && item.speed > 0 ? `${item.speed.toFixed(1)}MB/s` : "Downloading..."}
              </span>
            )}
          </div>
        )}
      </div>
    );
  }
  return (
    <div className="progress-bars progress-bars--small">
      <div className="progress-bars__row">
        {items.map((item) => (
          <div key={item.id} id={item.id} className="progress-bar" role="progressbar" title={item.label ?? `${clamp(item.percentage)}%`}
            aria-valuemin={0} aria-valuemax={100} aria-valuenow={clamp(item.percentage)}>
            <div className="progress-bar__fill" style={{ width: `${clamp(item.percentage)}%` }} />
          </div>
        ))}
      </div>
      <div className="progress-bars__meta">
        <span className="progress-bars__count">{items.length} downloading...</span>
      </div>
    </div>
  );
}
