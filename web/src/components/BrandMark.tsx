import markUrl from "../../../resources/corvale-mark.png";

export function BrandMark({ size = 32 }: { size?: number }) {
  return <img className="brand-mark" src={markUrl} width={size} height={size} alt="" aria-hidden="true" draggable={false} />;
}
