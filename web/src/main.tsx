import "./styles/shared.css";
import "./main.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { ViewBoundary } from "./components/ViewBoundary";
import { markPlatform } from "./lib/platform";
import { initIdentity } from "./identity/identity";
import { watchProfileSettings } from "./stores/settingsStore";

markPlatform();
// The page renders whatever happens to the identity configuration: views that need it say so.
void initIdentity()
  .then(
    // It follows sign-in and sign-out itself, for the page's life.
    () => void watchProfileSettings(),
    () => undefined,
  )
  .finally(() => {
    createRoot(document.getElementById("root")!).render(
      <StrictMode>
        <ViewBoundary name="Main window">
          <AppRoot />
        </ViewBoundary>
      </StrictMode>,
    );
  });
