import "../styles/shared.css";
import "./overlay.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ViewBoundary } from "../components/ViewBoundary";
import { currentLabel } from "../bridge/session";
import { CONTROLS_LABEL, OverlayApp } from "./OverlayApp";
import { markPlatform } from "../lib/platform";

markPlatform();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    {/* The pill window is too small for a sentence: there it is an icon button. */}
    <ViewBoundary name="Overlay" compact={currentLabel() !== CONTROLS_LABEL}>
      <OverlayApp />
    </ViewBoundary>
  </StrictMode>,
);
