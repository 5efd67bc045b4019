import { render } from 'preact';
import './theme/themes.css';
import './styles/app.css';
import { loadSettings, windowStore } from './shell/page';
import { installPageReports } from './shell/reports';
import { runEffectsWithoutFrames } from './shell/effects';
import { Root, startPage } from './root';

installPageReports();
runEffectsWithoutFrames();
void startPage(
  (root) => render(<Root />, root),
  loadSettings,
  () => windowStore.getState().settings?.language,
);
