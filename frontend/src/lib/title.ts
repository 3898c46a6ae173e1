// A conversation's title from its first user message. Pure.

export const titleLength = 50;
export const defaultTitle = 'Новый чат';

// The first 50 characters of the trimmed text. Characters are code points, so a character
// outside the Basic Multilingual Plane is never cut in half. Blank text gives the default.
export function titleFromMessage(text: string, fallback: string = defaultTitle): string {
  const cut = Array.from(text.trim()).slice(0, titleLength).join('').trimEnd();
  return cut === '' ? fallback : cut;
}
