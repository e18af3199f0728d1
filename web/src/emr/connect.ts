// Plugs Smart Pull and Smart Push into Home: its two tools, the chart-context bar and the
// overlay's requests.
import { connectMainWindow } from "../app/seams";
import { ChartContextBar, EmrOverlayRequests, HomeEmrTools } from "./homeParts";

connectMainWindow({ HomeEmrTools, ChartContextBar, EmrOverlayRequests });
