// The letters that open the menu bar's menus with Alt: one per menu, none used twice.

export interface Mnemonic {
  /** The key, lower case. */
  key: string;
  /** Where the key stands in the shown label, or -1 when it is shown after the label. */
  at: number;
}

/** Letters a keyboard types as they are: Latin, Greek and Cyrillic. A label in another script takes its key from the English. */
const TYPED = /[\p{Script=Latin}\p{Script=Greek}\p{Script=Cyrillic}]/u;

function pick(text: string, used: Set<string>): number {
  const chars = [...text];
  // The first letter of a word first, then any letter.
  for (const wordStart of [true, false])
    for (let i = 0; i < chars.length; i++) {
      const c = chars[i].toLowerCase();
      if (!TYPED.test(c) || used.has(c)) continue;
      if (wordStart && i > 0 && TYPED.test(chars[i - 1])) continue;
      return i;
    }
  return -1;
}

/** The mnemonic of each menu, from its shown label, else from its English one. */
export function mnemonics(menus: readonly { label: string; english: string }[]): (Mnemonic | null)[] {
  const used = new Set<string>();
  return menus.map(({ label, english }) => {
    const at = pick(label, used);
    if (at >= 0) {
      const key = [...label][at].toLowerCase();
      used.add(key);
      return { key, at };
    }
    const fallback = pick(english, used);
    if (fallback < 0) return null;
    const key = [...english][fallback].toLowerCase();
    used.add(key);
    return { key, at: -1 };
  });
}

/** The menu a key opens: by the character typed, else by the physical key for a mnemonic from the English. */
export function menuForKey(list: readonly (Mnemonic | null)[], key: string, code: string): number {
  const typed = key.toLowerCase();
  const byKey = list.findIndex((m) => m !== null && m.key === typed);
  if (byKey >= 0) return byKey;
  const latin = /^Key([A-Z])$/.exec(code)?.[1].toLowerCase();
  return latin ? list.findIndex((m) => m !== null && m.at < 0 && m.key === latin) : -1;
}
