// The formula renderer with its stylesheet and fonts. Loaded as its own chunk on the first formula.
import katex from 'katex';
import 'katex/dist/katex.min.css';

import { katexOptions } from './policy';

// KaTeX escapes the formula text and, without trust, refuses every command that would emit a link,
// a class, a style or data attributes of the writer's choosing; its output may therefore be put into
// the page as HTML.
export function texToHtml(tex: string, displayMode: boolean): string {
  try {
    return katex.renderToString(tex, katexOptions(displayMode));
  } catch {
    return ''; // throwOnError is off; anything else is a library fault and shows the source instead
  }
}
