import { translate } from '../i18n/i18n';
import { Icon } from '../components/icons';
import * as A from './actions';

/** What the list shows when it shows no row: why, and in the plain view the way to the first add. */
export function EmptyView({ node, search }: { node: string; search: string }) {
  if (search.trim()) return <div class="dl-empty">{translate('No downloads match “{search}”.', { search })}</div>;
  if (node === 'all')
    return (
      <div class="dl-empty">
        <Icon name="download" size={40} tint="blue" />
        <p>{translate('No downloads yet. Use Add URL or drop a link here.')}</p>
        <button type="button" class="btn primary" onClick={() => A.openDialog('addUrl')}>
          {translate('Add URL')}
        </button>
      </div>
    );
  return <div class="dl-empty">{translate('Nothing in this view.')}</div>;
}
