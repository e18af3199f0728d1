import markUrl from "../../../resources/corvale-mark.png";

export function BrandWordmark({ compact = false }: { compact?: boolean }) {
  return (
    <span className="brand-wordmark">
      <img className="brand-mark" src={markUrl} width={38} height={38} alt="Corvale" draggable={false} />
      {!compact && (
        <span className="brand-wordmark__name" aria-hidden="true">
          corvale
        </span>
      )}
    </span>
  );
}
