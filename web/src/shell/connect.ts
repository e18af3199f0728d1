// Plugs the workspace shell into the main window's root.
import { connectMainWindow } from "../app/seams";
import { WorkspaceShell } from "./WorkspaceShell";

connectMainWindow({ WorkspaceShell });
