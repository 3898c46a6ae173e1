// What the confirmation dialog draws from a request: the lines of a diff with their kind, the
// texts of the offered approvals and the one approval an "allow" carries. Pure.
import type { Translate } from '../../i18n';
import type { ConfirmGrant, ConfirmRequest } from '../../state/types';

export type DiffLineKind = 'file' | 'hunk' | 'added' | 'removed' | 'context' | 'other';

export interface DiffLine {
  kind: DiffLineKind;
  marker: string; // "+", "-" or " " for the lines of a hunk, '' otherwise
  text: string; // the line without its marker
}

const hunkHeader = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;

function hunkLine(line: string): DiffLine | null {
  const marker = line[0];
  if (marker === '+') return { kind: 'added', marker, text: line.slice(1) };
  if (marker === '-') return { kind: 'removed', marker, text: line.slice(1) };
  if (marker === ' ') return { kind: 'context', marker, text: line.slice(1) };
  return null;
}

// The lines of a unified diff. Inside a hunk the header's counts decide where it ends, so a
// removed line that itself reads "-- x" or "++ y" is never taken for a file header.
export function diffLines(text: string): DiffLine[] {
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  const out: DiffLine[] = [];
  let oldLeft = 0;
  let newLeft = 0;
  for (const line of lines) {
    if (oldLeft > 0 || newLeft > 0) {
      // An empty line is a context line whose blank marker was lost along the way.
      const inHunk = line === '' ? { kind: 'context' as const, marker: ' ', text: '' } : hunkLine(line);
      if (inHunk) {
        if (inHunk.kind !== 'added') oldLeft--;
        if (inHunk.kind !== 'removed') newLeft--;
        out.push(inHunk);
        continue;
      }
      if (!line.startsWith('\\')) {
        oldLeft = 0;
        newLeft = 0;
      }
    }
    const header = hunkHeader.exec(line);
    if (header) {
      oldLeft = header[1] === undefined ? 1 : Number(header[1]);
      newLeft = header[2] === undefined ? 1 : Number(header[2]);
      out.push({ kind: 'hunk', marker: '', text: line });
    } else if (line.startsWith('--- ') || line.startsWith('+++ ')) {
      out.push({ kind: 'file', marker: '', text: line });
    } else {
      // Lines after a hunk its header did not count (a cut diff), or notes like
      // "\ No newline at end of file".
      out.push(hunkLine(line) ?? { kind: 'other', marker: '', text: line });
    }
  }
  return out;
}

// The approval "allow" sends: the first ticked one among those offered, or none.
export function chosenGrant(offered: readonly ConfirmGrant[], ticked: readonly ConfirmGrant[]): ConfirmGrant {
  return offered.find((g) => ticked.includes(g)) ?? '';
}

export function grantText(t: Translate, request: Pick<ConfirmRequest, 'name' | 'offers'>, grant: ConfirmGrant): string {
  switch (grant) {
    case 'folder':
      return t('confirm.offers.folder', { folder: request.offers.folder });
    case 'host':
      return t('confirm.offers.host', { host: request.offers.host });
    case 'remember':
      // A command is remembered as that exact command line; other tools as the tool.
      return t(request.name === 'exec' ? 'confirm.offers.rememberCommand' : 'confirm.offers.remember');
    default:
      return '';
  }
}

// "N bytes, M lines" of a file about to be written.
export function contentSummary(t: Translate, bytes: number, lines: number): string {
  return t('confirm.content', { size: t('confirm.bytes', { count: bytes }), lines: t('confirm.lines', { count: lines }) });
}
