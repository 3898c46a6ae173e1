import { describe, expect, it } from 'vitest';

import { chosenGrant, diffLines } from './confirmView';

const kinds = (text: string) => diffLines(text).map((l) => `${l.kind}:${l.marker}${l.text}`);

describe('diffLines', () => {
  it.each([
    [
      'two files, the second hunk without counts',
      '--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-++ not a header\n+-- nor this\n keep\n--- a/y\n+++ b/y\n@@ -3 +3 @@\n-old\n+new\n',
      ['file:--- a/x', 'file:+++ b/x', 'hunk:@@ -1,2 +1,2 @@', 'removed:-++ not a header', 'added:+-- nor this', 'context: keep', 'file:--- a/y', 'file:+++ b/y', 'hunk:@@ -3 +3 @@', 'removed:-old', 'added:+new'],
    ],
    [
      'a note and a blank context line inside the hunk',
      '@@ -1,3 +1,2 @@\n a\n\n-b\n\\ No newline at end of file',
      ['hunk:@@ -1,3 +1,2 @@', 'context: a', 'context: ', 'removed:-b', 'other:\\ No newline at end of file'],
    ],
    [
      // The back end cut the diff after the counted lines: what follows still reads by its marker.
      'lines past the counted ones',
      '@@ -1 +1 @@\n-a\n+b\n+c\nplain',
      ['hunk:@@ -1 +1 @@', 'removed:-a', 'added:+b', 'added:+c', 'other:plain'],
    ],
    ['empty', '', []],
  ])('%s', (_name, text, want) => {
    expect(kinds(text)).toEqual(want);
  });
});

describe('chosenGrant', () => {
  it.each([
    [['folder', 'host'], ['host', 'folder'], 'folder'],
    [['remember'], [], ''],
    [['host'], ['remember'], ''],
  ] as const)('offered %j ticked %j sends %j', (offered, ticked, want) => {
    expect(chosenGrant(offered, ticked)).toBe(want);
  });
});
