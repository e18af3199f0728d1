// Plugs the settings page into the workspace shell, with the main window's size memory that the
// shell runs once per signed-in user.
import { connectMainWindow } from "../app/seams";
import { SettingsPage } from "./SettingsPage";
import { useMainWindowSizeMemory } from "./windowSizeMemory";

connectMainWindow({ SettingsSection: SettingsPage, useMainWindowSizeMemory });
