// A conversation's title from its first user message. Pure.

export const titleLength = 50;
export const defaultTitle = 'Новый чат';

// The first 50 characters of the trimmed text. Characters are code points, so a character
// outside the Basic Multilingual Plane is never cut in half. Blank text gives the default.
export function titleFromMessage(text: string, fallback: string = defaultTitle): string {
  const cut = Array.from(text.trim()).slice(0, titleLength).join('').trimEnd();
  return cut === '' ? fallback : cut;
}

// The file name a downloaded export gets, built as the desktop save dialog's default name is:
// runs of anything but letters, digits, "_" and "-" become one "-", with none at either end.
export function downloadFileName(title: string): string {
  const name = title
    .trim()
    .replace(/[^\p{L}\p{Nd}_-]+/gu, '-')
    .replace(/^-+|-+$/g, '');
  return `${name === '' ? 'chat' : name}.md`;
}
