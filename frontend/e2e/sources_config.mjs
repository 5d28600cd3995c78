// Reading the sources back from config.yaml as the program writes it (four blanks per level), for
// the data-sources suites: each item of source.items as its YAML lines.

// The items of the source section: [{name, type, text, lines}].
export function sourceItems(yaml) {
  const lines = yaml.split('\n');
  const start = lines.findIndex((l) => l === 'source:');
  if (start < 0) return [];
  const items = [];
  for (let i = start + 1; i < lines.length && (lines[i] === '' || lines[i].startsWith(' ')); i++) {
    const line = lines[i];
    if (/^ {8}- /.test(line)) items.push([line.replace(/^( {8})- /, '$1  ')]);
    else if (items.length && /^ {10}/.test(line)) items[items.length - 1].push(line);
  }
  return items.map((itemLines) => {
    const text = itemLines.join('\n');
    const value = (key) => {
      const m = new RegExp(`^ {10}${key}: (.*)$`, 'm').exec(text);
      return m ? unquote(m[1]) : undefined;
    };
    return { name: value('name'), type: value('type'), text, value, list: (key) => listOf(itemLines, key) };
  });
}

const unquote = (v) => (v.startsWith('"') ? JSON.parse(v) : v);

// The entries of a list key of an item: texts, or records ({time, type}) for lists of maps.
function listOf(itemLines, key) {
  const at = itemLines.findIndex((l) => l.startsWith(`          ${key}:`));
  if (at < 0) return undefined;
  const inline = itemLines[at].slice(`          ${key}:`.length).trim();
  if (inline === '[]') return [];
  const out = [];
  for (let i = at + 1; i < itemLines.length && /^ {14}/.test(itemLines[i]); i++) {
    const line = itemLines[i];
    const m = /^ {14}- (?:(\w+): )?(.*)$/.exec(line);
    const cont = /^ {16}(\w+): (.*)$/.exec(line);
    if (m && m[1]) out.push({ [m[1]]: unquote(m[2]) });
    else if (m) out.push(unquote(m[2]));
    else if (cont && out.length) out[out.length - 1][cont[1]] = unquote(cont[2]);
  }
  return out;
}

export const sourceNamed = (yaml, name) => sourceItems(yaml).filter((s) => s.name === name);

// The lines of an element's text as the page lays it out now: [text of each line].
export function textLines(locator) {
  return locator.evaluate((el) => {
    const lines = [];
    let top = null;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.textContent.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getBoundingClientRect();
        if (rect.width === 0) continue;
        if (top === null || Math.round(rect.top) > top) {
          lines.push('');
          top = Math.round(rect.top);
        }
        lines[lines.length - 1] += node.textContent[i];
      }
    }
    return lines;
  });
}

// The number of lines the text of an element takes from its first occurrence of `from` (the whole
// text when not given) to its end, as the page lays it out now.
export function linesOf(locator, from = '') {
  return locator.evaluate((el, start) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const tops = new Set();
    let seen = start === '';
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      let offset = 0;
      if (!seen) {
        const at = node.textContent.indexOf(start);
        if (at < 0) continue;
        seen = true;
        offset = at;
      }
      for (let i = offset; i < node.textContent.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getBoundingClientRect();
        if (rect.width > 0) tops.add(Math.round(rect.top));
      }
    }
    return tops.size;
  }, from);
}
