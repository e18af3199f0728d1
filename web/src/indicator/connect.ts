// Plugs the in-window recording indicator into the main window's root.
import { connectMainWindow } from "../app/seams";
import { InWindowRecordingIndicator } from "./InWindowRecordingIndicator";

connectMainWindow({ RecordingIndicator: InWindowRecordingIndicator });
