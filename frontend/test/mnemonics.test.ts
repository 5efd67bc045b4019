import { describe, expect, it } from 'vitest';
import { isMenuKey } from '../src/components/menu';
import { menuForKey, mnemonics } from '../src/components/mnemonics';

const EN = ['Tasks', 'File', 'Downloads', 'View', 'Help'];
const menus = (labels: string[]) => labels.map((label, i) => ({ label, english: EN[i] }));

describe('menu bar mnemonics', () => {
  it.each<[string, string[], (string | null)[], number[]]>([
    ['English: first letters', EN, ['t', 'f', 'd', 'v', 'h'], [0, 0, 0, 0, 0]],
    // Two labels starting alike: the second takes its next word's first letter, else its next free letter.
    [
      'German: a taken letter moves on',
      ['Aufgaben', 'Datei', 'Downloads', 'Ansicht', 'Hilfe'],
      ['a', 'd', 'o', 'n', 'h'],
      [0, 0, 1, 1, 0],
    ],
    [
      'Russian: Cyrillic letters',
      ['Задачи', 'Файл', 'Загрузки', 'Вид', 'Справка'],
      ['з', 'ф', 'а', 'в', 'с'],
      [0, 0, 1, 0, 0],
    ],
    // Letters no keyboard types come from the English, shown after the label.
    [
      'Japanese: from the English',
      ['タスク', 'ファイル', 'ダウンロード', '表示', 'ヘルプ'],
      ['t', 'f', 'd', 'v', 'h'],
      [-1, -1, -1, -1, -1],
    ],
  ])('%s', (_, labels, keys, at) => {
    const marks = mnemonics(menus(labels));
    expect(marks.map((m) => m?.key ?? null)).toEqual(keys);
    expect(marks.map((m) => m?.at)).toEqual(at);
  });

  it('finds the menu by the typed letter, or by the key for one taken from the English', () => {
    const ru = mnemonics(menus(['Задачи', 'Файл', 'Загрузки', 'Вид', 'Справка']));
    expect(menuForKey(ru, 'В', 'KeyD')).toBe(3);
    // A Russian label's letter is not reached by the Latin key in the same place.
    expect(menuForKey(ru, 'd', 'KeyD')).toBe(-1);
    const ja = mnemonics(menus(['タスク', 'ファイル', 'ダウンロード', '表示', 'ヘルプ']));
    expect(menuForKey(ja, 'd', 'KeyD')).toBe(2);
    expect(menuForKey(ja, 'ｄ', 'KeyD')).toBe(2);
    expect(menuForKey(ja, 'x', 'KeyX')).toBe(-1);
  });
});

describe('the keys that open a context menu', () => {
  const key = (k: string, mods: Partial<Record<'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
    key: k,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });
  it.each<[string, ReturnType<typeof key>, boolean]>([
    ['the Menu key', key('ContextMenu'), true],
    ['Shift+F10', key('F10', { shiftKey: true }), true],
    ['F10 alone opens the menu bar instead', key('F10'), false],
    ['Ctrl+Shift+F10', key('F10', { shiftKey: true, ctrlKey: true }), false],
    ['Alt with the Menu key', key('ContextMenu', { altKey: true }), false],
  ])('%s', (_, e, want) => expect(isMenuKey(e)).toBe(want));
});
