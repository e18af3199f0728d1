import { BrandMark } from "../components/BrandMark";
import { currentLabel } from "../bridge/session";

// The pill and the controls panel are drawn here once the overlay views are built; until then the
// window shows the brand mark, so a shown overlay is recognisable.
export function OverlayApp() {
  const label = currentLabel();
  return (
    <div className={`overlay-shell overlay-shell--${label === "recording_controls" ? "controls" : "pill"}`}>
      <BrandMark size={28} />
    </div>
  );
}
