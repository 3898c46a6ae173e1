// Writes the page's payload types from the wire schema (events.json), the same file the back end's
// end-to-end checker reads. `events.gen.ts` is this function's output, kept in the tree so that the
// compiler checks the page against it; a test fails when the two differ.
export interface WireSchema {
  stamps: Record<string, string>;
  merged: Record<string, string>;
  events: Record<string, { stamped?: boolean; required?: Record<string, string>; optional?: Record<string, string> }>;
}

const tsTypes: Record<string, string> = {
  string: 'string',
  boolean: 'boolean',
  integer: 'number',
  array: 'unknown[]',
  object: 'Record<string, unknown>',
  'object|null': 'Record<string, unknown> | null',
};

function tsType(name: string): string {
  const t = tsTypes[name];
  if (t === undefined) throw new Error(`wire schema: unknown type ${name}`);
  return t;
}

// "chat:tool-call" -> "ChatToolCallPayload"
export function payloadTypeName(event: string): string {
  return (
    event
      .split(/[^a-zA-Z0-9]+/)
      .filter((w) => w !== '')
      .map((w) => w[0]?.toUpperCase() + w.slice(1))
      .join('') + 'Payload'
  );
}

export function generateWireTypes(schema: WireSchema): string {
  const lines: string[] = [
    '// Generated from events.json by generate.ts (see its test); do not edit by hand.',
    '',
    'export interface Stamps {',
    ...Object.entries(schema.stamps).map(([k, v]) => `  ${k}: ${tsType(v)};`),
    ...Object.entries(schema.merged).map(([k, v]) => `  ${k}?: ${tsType(v)};`),
    '}',
  ];
  const names = Object.keys(schema.events).sort();
  for (const name of names) {
    const spec = schema.events[name] ?? {};
    lines.push('');
    const base = spec.stamped === true ? ' extends Stamps' : '';
    lines.push(`export interface ${payloadTypeName(name)}${base} {`);
    for (const [k, v] of Object.entries(spec.required ?? {})) lines.push(`  ${k}: ${tsType(v)};`);
    for (const [k, v] of Object.entries(spec.optional ?? {})) lines.push(`  ${k}?: ${tsType(v)};`);
    lines.push('}');
  }
  lines.push('');
  lines.push('export interface WirePayloads {');
  for (const name of names) lines.push(`  '${name}': ${payloadTypeName(name)};`);
  lines.push('}');
  lines.push('');
  lines.push('export type WireEventName = keyof WirePayloads;');
  lines.push('');
  lines.push(`export const wireEventNames: readonly WireEventName[] = [${names.map((n) => `'${n}'`).join(', ')}];`);
  lines.push('');
  return lines.join('\n');
}
