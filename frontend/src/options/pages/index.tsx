import { markText } from '../../i18n/i18n';
import type { EditProps, PageId } from '../model';
import { AntivirusPage } from './AntivirusPage';
import { AppearancePage } from './AppearancePage';
import { BrowserPage } from './BrowserPage';
import { ConnectionPage } from './ConnectionPage';
import { DownloadsPage } from './DownloadsPage';
import { FileTypesPage } from './FileTypesPage';
import { GeneralPage } from './GeneralPage';
import { LoginsPage } from './LoginsPage';
import { SaveToPage } from './SaveToPage';
import { SoundsPage } from './SoundsPage';
import { SpeedPage } from './SpeedPage';

export function PageBody(props: EditProps & { page: PageId }) {
  switch (props.page) {
    case 'general':
      return <GeneralPage {...props} />;
    case 'themes':
      return <AppearancePage {...props} />;
    case 'filetypes':
      return <FileTypesPage {...props} />;
    case 'saveto':
      return <SaveToPage {...props} />;
    case 'downloads':
      return <DownloadsPage {...props} />;
    case 'connection':
      return <ConnectionPage {...props} />;
    case 'speed':
      return <SpeedPage {...props} />;
    case 'logins':
      return <LoginsPage {...props} />;
    case 'sounds':
      return <SoundsPage {...props} />;
    case 'antivirus':
      return <AntivirusPage {...props} />;
    case 'browser':
      return <BrowserPage />;
  }
}

// Texts built from data that the key finder cannot see.
markText('(all types)');
markText('(everything else)');
