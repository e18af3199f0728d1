// Plugs the note templates and the cloud notes into the main window: the root subscribes the
// templates for each signed-in user, and sign-out clears both.
import { connectMainWindow } from "../app/seams";
import { clearPrompts, getAllTemplates, subscribePrompts } from "../stores/promptsStore";
import { useScribesStore } from "../stores/scribesStore";

connectMainWindow({
  prompts: { getAllTemplates, subscribe: (uid) => subscribePrompts(uid), clear: clearPrompts },
  scribes: { clear: () => useScribesStore.getState().clear() },
});
