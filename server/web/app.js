// The vw3serve page: documents dropped or chosen are sent to this server
// and shown as it renders them; with a served folder, it is browsed here.
// Everything from a document or a file name goes into the page as text.
'use strict';

const formats = fetch('/formats').then(r => r.json());

function element(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function describe(id) {
  if (id.identification === 'volkswriter3') return 'Volkswriter 3 document (' + id.confidence + ')';
  return 'not a Volkswriter 3 document: ' + (id.type || 'unknown');
}

async function errorText(response) {
  try {
    const body = await response.json();
    return body.error || response.statusText;
  } catch (e) {
    return response.status + ' ' + response.statusText;
  }
}

function fillFacts(table, facts) {
  table.replaceChildren();
  const rows = [
    ['size', facts.size + ' bytes'], ['layout lines', facts.layout_lines],
    ['margin entries', facts.margin_entries], ['paragraphs', facts.paragraphs],
    ['page breaks', facts.page_breaks], ['header lines', facts.header_lines],
    ['footer lines', facts.footer_lines],
    ['attributes', facts.attributes.join(', ') || 'none'],
    ['variants', facts.variants.map(v => v.variant + ' (' + v.name + ')').join(', ') || 'none'],
    ['bytes without effect', facts.bytes_without_effect.map(b => b.count + ' ' + (b.name || 'byte ' + b.byte)).join(', ') || 'none'],
  ];
  for (const [name, value] of rows) {
    const tr = element('tr');
    tr.append(element('td', name), element('td', String(value)));
    table.append(tr);
  }
}

function download(blob, name) {
  const a = element('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function stem(name) {
  const base = name.split('/').pop();
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

// A card for one document. `source` converts: (format) => Promise<Response>.
async function showDocument(name, identify, facts, convert, urlOf) {
  const card = document.getElementById('document-template').content.firstElementChild.cloneNode(true);
  card.querySelector('.name').textContent = name;
  document.getElementById('documents').prepend(card);
  const identity = card.querySelector('.identity');
  const status = card.querySelector('.status');
  const select = card.querySelector('.format');
  for (const f of await formats) {
    const option = element('option', f.name + ' (' + f.extension + ')');
    option.value = f.name;
    select.append(option);
  }
  card.querySelector('.download').addEventListener('click', async () => {
    const fmt = (await formats).find(f => f.name === select.value);
    status.textContent = 'converting…';
    const r = await convert(fmt.name);
    if (!r.ok) { status.textContent = await errorText(r); return; }
    download(await r.blob(), stem(name) + fmt.extension);
    status.textContent = 'downloaded ' + stem(name) + fmt.extension;
  });
  const id = await identify();
  identity.textContent = id.error ? id.error : describe(id);
  if (id.identification !== 'volkswriter3') {
    identity.classList.add('refused');
    card.querySelector('iframe').remove();
    return;
  }
  facts().then(f => { if (!f.error) fillFacts(card.querySelector('.facts'), f); });
  const frame = card.querySelector('iframe');
  if (urlOf) {
    frame.src = urlOf('html');
  } else {
    const r = await convert('html');
    if (!r.ok) { status.textContent = await errorText(r); return; }
    // The sandbox (no scripts, an origin of its own) holds it.
    frame.srcdoc = await r.text();
  }
}

function showUpload(file) {
  const q = 'name=' + encodeURIComponent(file.name);
  const post = (path) => fetch(path + (path.includes('?') ? '&' : '?') + q, { method: 'POST', body: file });
  showDocument(file.name,
    () => post('/identify').then(r => r.json()),
    () => post('/info').then(r => r.json()),
    (fmt) => post('/convert?to=' + encodeURIComponent(fmt)),
    null);
}

function encodePath(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

function showServed(path) {
  const file = '/file/' + encodePath(path);
  showDocument(path,
    async () => {
      const dir = path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '';
      const r = await fetch('/list/' + encodePath(dir));
      const list = await r.json();
      const base = path.split('/').pop();
      return list.entries.find(e => e.name === base) || { error: 'not found' };
    },
    () => fetch('/facts/' + encodePath(path)).then(r => r.json()),
    (fmt) => fetch(file + '?to=' + encodeURIComponent(fmt)),
    (fmt) => file + '?to=' + encodeURIComponent(fmt));
}

async function browse(path) {
  const r = await fetch('/list/' + encodePath(path));
  if (r.status === 404 && !path) return; // no folder served
  const section = document.getElementById('folder');
  section.hidden = false;
  document.getElementById('folder-path').textContent = '/' + path;
  const body = document.getElementById('folder-entries');
  body.replaceChildren();
  if (!r.ok) {
    const tr = element('tr');
    tr.append(element('td', await errorText(r)));
    body.append(tr);
    return;
  }
  const list = await r.json();
  if (path) {
    const up = element('button', '..');
    up.addEventListener('click', () => browse(path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : ''));
    const tr = element('tr');
    const td = element('td');
    td.append(up);
    tr.append(td, element('td'), element('td'));
    body.append(tr);
  }
  for (const e of list.entries) {
    const tr = element('tr');
    const name = element('td');
    const full = path ? path + '/' + e.name : e.name;
    if (e.kind === 'folder') {
      const b = element('button', e.name + '/');
      b.addEventListener('click', () => browse(full));
      name.append(b);
    } else if (e.kind === 'file') {
      const b = element('button', e.name);
      b.addEventListener('click', () => showServed(full));
      name.append(b);
    } else {
      name.textContent = e.name;
    }
    const what = e.identification ? describe(e) : (e.kind === 'folder' ? 'folder' : (e.note || e.kind));
    tr.append(name, element('td', e.size !== undefined ? String(e.size) : ''), element('td', what));
    body.append(tr);
  }
}

const drop = document.getElementById('drop');
drop.addEventListener('dragover', e => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', e => {
  e.preventDefault();
  drop.classList.remove('over');
  for (const f of e.dataTransfer.files) showUpload(f);
});
document.getElementById('files').addEventListener('change', e => {
  for (const f of e.target.files) showUpload(f);
  e.target.value = '';
});
browse('');
