import { formatSize } from '../format/format';
import { translate } from '../i18n/i18n';

import type { OrphanPart } from '../shell/contract.gen';

export type { OrphanPart } from '../shell/contract.gen';

export const totalSize = (files: readonly OrphanPart[]) => files.reduce((sum, f) => sum + f.size, 0);

/** "{items}, {size} · {n} selected ({selSize})" under the table. */
export function selectionLine(all: readonly OrphanPart[], chosen: readonly OrphanPart[]): string {
  const items = all.length === 1 ? translate('{n} item', { n: 1 }) : translate('{n} items', { n: all.length });
  return translate('{items}, {size} · {n} selected ({selSize})', {
    items,
    size: formatSize(totalSize(all)),
    n: chosen.length,
    selSize: formatSize(totalSize(chosen)),
  });
}
