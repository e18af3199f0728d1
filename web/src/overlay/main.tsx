import "../styles/shared.css";
import "./overlay.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { OverlayApp } from "./OverlayApp";
import { markPlatform } from "../lib/platform";

markPlatform();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
