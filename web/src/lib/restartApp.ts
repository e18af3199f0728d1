import { restartCurrentApp } from "../commands/lifecycle";

/** While "true", the permissions setup reopens when the main window starts. */
export const RESUME_PERMISSIONS_KEY = "corvale-resume-permissions";

/**
 * Relaunches the application; on success this process ends, so the promise never settles. With
 * `resume` the relaunched copy reopens the permissions setup.
 */
export async function restartApp(resume: boolean): Promise<void> {
  if (resume) localStorage.setItem(RESUME_PERMISSIONS_KEY, "true");
  try {
    await restartCurrentApp(resume);
  } catch (error) {
    if (resume) localStorage.removeItem(RESUME_PERMISSIONS_KEY);
    throw error;
  }
}
