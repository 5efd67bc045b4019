import { describe, expect, it } from 'vitest';
import {
  customTypes,
  fieldsOf,
  PRESETS,
  presetOf,
  projectOf,
  START_FIELDS,
  suggestedName,
} from '../src/main/dialogs/grabber';

describe('the grabber wizard', () => {
  it('builds the project from the fields', () => {
    const p = projectOf({
      ...START_FIELDS,
      startUrl: '  https://example.com/gallery/ ',
      sameSiteOnly: true,
      otherSitesDepth: 3,
      include: '\n  *photos*  \r\n\n*.jpg',
      exclude: ' *logout* \n',
      cookies: '   ',
    });
    expect(p.startUrl).toBe('https://example.com/gallery/');
    expect(p.otherSitesDepth).toBe(0);
    expect(p.includePatterns).toEqual(['*photos*', '*.jpg']);
    expect(p.excludePatterns).toEqual(['*logout*']);
    expect(p.fileTypes).toEqual(PRESETS.find((x) => x.key === 'pictures')!.extensions);
    expect(p.user).toBeNull();
    expect(p.password).toBeNull();
    expect(p.cookies).toBeNull();

    const away = projectOf({
      ...START_FIELDS,
      sameSiteOnly: false,
      otherSitesDepth: 2,
      needsLogin: true,
      user: 'ann',
      password: 'pw',
      cookies: ' a=1 ',
      preset: 'all',
    });
    expect(away.otherSitesDepth).toBe(2);
    expect([away.user, away.password, away.cookies]).toEqual(['ann', 'pw', 'a=1']);
    expect(away.fileTypes).toEqual([]);
  });

  it('reads custom extensions in any case, with dots, commas and spaces', () => {
    expect(customTypes('.JPG,   .webp  PNG,,tar.gz')).toEqual(['jpg', 'webp', 'png', 'tar.gz']);
    expect(projectOf({ ...START_FIELDS, preset: 'custom', custom: ' .JPG,   .webp ' }).fileTypes).toEqual([
      'jpg',
      'webp',
    ]);
  });

  it('finds the preset of loaded file types in any order', () => {
    const audio = [...PRESETS.find((x) => x.key === 'audio')!.extensions].reverse();
    expect(presetOf(audio)).toBe('audio');
    expect(presetOf([])).toBe('all');
    expect(presetOf(['pdf'])).toBe('custom');
  });

  it('fills the fields from a loaded project', () => {
    const f = fieldsOf(
      {
        startUrl: '',
        depth: 25,
        otherSitesDepth: 1,
        sameSiteOnly: false,
        includePatterns: ['a', 'b'],
        excludePatterns: [],
        fileTypes: ['pdf', 'zip'],
        minSizeKb: 10,
        maxSizeKb: 0,
        maxPages: 0,
        concurrency: 0,
        user: 'ann',
        password: 'never shown',
        cookies: null,
      },
      { ...START_FIELDS, password: 'typed before' },
    );
    expect(f.startUrl).toBe('https://');
    expect(f.depth).toBe(20);
    expect(f.include).toBe('a\nb');
    expect(f.maxPages).toBe(200);
    expect(f.concurrency).toBe(4);
    expect([f.needsLogin, f.user, f.password, f.cookies]).toEqual([true, 'ann', '', '']);
    expect([f.preset, f.custom]).toEqual(['custom', 'pdf zip']);
  });

  it('proposes the host as the project name', () => {
    expect(suggestedName(' https://www.example.com/a/b ')).toBe('www.example.com.jorvgrab');
    expect(suggestedName('https://')).toBe('site.jorvgrab');
  });
});
