import { describe, expect, it } from 'vitest';
import schemaJSON from './events.json';
import generated from './events.gen.ts?raw';
import { generateWireTypes, type WireSchema } from './generate';

describe('wire types', () => {
  it('are the ones the schema gives', () => {
    expect(generated).toBe(generateWireTypes(schemaJSON as unknown as WireSchema));
  });

  it('refuses a type it does not know', () => {
    const schema: WireSchema = { stamps: {}, merged: {}, events: { 'x:y': { required: { a: 'date' } } } };
    expect(() => generateWireTypes(schema)).toThrow(/unknown type date/);
  });
});
