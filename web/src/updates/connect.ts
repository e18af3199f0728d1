// Plugs the version requirement and its screen into the main window's root.
import { connectMainWindow } from "../app/seams";
import { ForceUpdateScreen } from "./ForceUpdateScreen";
import { fetchVersionRequirement } from "./updater";

connectMainWindow({ fetchVersionRequirement, ForceUpdateScreen });
