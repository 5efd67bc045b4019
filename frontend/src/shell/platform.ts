import { bootInfo } from './bridge';

// The platform comes from the shell's bootstrap, never from the user agent.
const platformText = () => bootInfo().platform || '';

export const isMac = () => /Mac|iPhone|iPad/i.test(platformText());
export const shortcutPrefix = () => (isMac() ? '⌘' : 'Ctrl+');
/** On the Mac a when-done `hibernate` is shown and offered as `sleep`. */
export const shownAction = (action: string) => (isMac() && action === 'hibernate' ? 'sleep' : action);
