import { restartCurrentApp } from "../commands/lifecycle";

const RESUME_KEY = "corvale-resume-permissions";

/**
 * Relaunches the application; on success this process ends, so the promise never settles. With
 * `resume` the relaunched copy reopens the permissions setup.
 */
export async function restartApp(resume: boolean): Promise<void> {
  if (resume) localStorage.setItem(RESUME_KEY, "true");
  try {
    await restartCurrentApp(resume);
  } catch (error) {
    if (resume) localStorage.removeItem(RESUME_KEY);
    throw error;
  }
}
