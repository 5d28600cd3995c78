import { describe, expect, test } from 'vitest';
import { toInteger } from './numbers.js';
import { asList } from './lists.js';

describe('toInteger', () => {
  test.each([
    [7, 7],
    [0, 0],
    [-3, -3],
    ['42', 42],
    [' 42 ', 42],
    ['+5', 5],
    ['-5', -5],
    ['007', 7],
    [1.5, null],
    ['1.5', null],
    ['1e3', null],
    ['0x10', null],
    ['', null],
    ['abc', null],
    ['12abc', null],
    [Number.NaN, null],
    [Infinity, null],
    ['9223372036854775807', null],
    [null, null],
    [true, null],
  ])('%j -> %j', (input, want) => {
    expect(toInteger(input)).toBe(want);
  });
});

describe('asList', () => {
  test.each([
    [null, []],
    [undefined, []],
    [[], []],
    [['a'], ['a']],
    [{}, []],
  ])('%j -> %j', (input, want) => {
    expect(asList(input)).toEqual(want);
  });
});
