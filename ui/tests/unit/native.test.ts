import { describe, expect, it } from 'vitest';
import { locationFromStack } from '../../src/native';

describe('log location', () => {
  const v8 = [
    'Error',
    '    at logError (https://app/assets/index-a.js:2:100)',
    '    at enterRoom (https://app/assets/index-a.js:2:5000)',
    '    at https://app/assets/index-a.js:3:7',
    '    at async Object.run (https://app/assets/index-a.js:4:8)',
  ].join('\n');
  const webkit = [
    'logError@app://localhost/assets/index-a.js:2:100',
    'enterRoom@app://localhost/assets/index-a.js:2:5000',
    '@app://localhost/assets/index-a.js:3:7',
  ].join('\n');

  it.each([
    [v8, 1, 'enterRoom@https://app/assets/index-a.js:2:5000'],
    [v8, 2, '<anonymous>@https://app/assets/index-a.js:3:7'],
    [v8, 3, 'Object.run@https://app/assets/index-a.js:4:8'],
    [webkit, 1, 'enterRoom@app://localhost/assets/index-a.js:2:5000'],
    [webkit, 2, '<anonymous>@app://localhost/assets/index-a.js:3:7'],
    [webkit, 5, undefined],
    ['', 1, undefined],
    [undefined, 1, undefined],
  ])('frame %#', (stack, index, expected) => {
    expect(locationFromStack(stack, index)).toBe(expected);
  });
});
