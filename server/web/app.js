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

const sleep = (ms) => new Promise(done => setTimeout(done, ms));

function percent(p) {
  return p.size ? Math.floor(100 * p.position / p.size) + ' %' : '';
}

// The pages of a document in a scrolled box, loaded as they come into
// view: a window of page slots around what is shown, grown and trimmed at
// both ends, so that a document of any length costs the page the same.
// Every slot has the height of a printed page; each page is asked for
// alone (GET /doc/pages), and the server resumes the document there.
// `source.query` names the document; `source.repost()` posts an upload
// again when the server no longer holds it (another replica, or evicted).
class PageView {
  constructor(card, source) {
    this.box = card.querySelector('.pages');
    this.count = card.querySelector('.page-count');
    this.progress = card.querySelector('.progress');
    this.input = card.querySelector('.page-number');
    this.source = source;
    this.first = 1;
    this.last = null;
    this.box.addEventListener('scroll', () => this.schedule());
    const go = () => this.go(parseInt(this.input.value, 10));
    card.querySelector('.go').addEventListener('click', go);
    this.input.addEventListener('keydown', e => { if (e.key === 'Enter') go(); });
    this.show(1);
    this.watch();
  }

  get slots() { return this.box.children; }
  slotHeight() { return this.slots.length ? this.slots[0].offsetHeight : 1072; }

  slot(n) {
    const d = element('div', undefined, 'slot');
    d.dataset.page = String(n);
    d.append(element('p', 'page ' + n, 'placeholder'));
    return d;
  }

  // A fresh window whose top is page n.
  show(n) {
    this.box.replaceChildren();
    this.first = Math.max(1, n - 1);
    for (let p = this.first; p < this.first + 4 && (this.last === null || p <= this.last); p++) this.box.append(this.slot(p));
    this.box.scrollTop = (n - this.first) * this.slotHeight();
    this.schedule();
  }

  go(n) {
    if (!Number.isInteger(n) || n < 1) { this.progress.textContent = 'a page number is a whole number from 1'; return; }
    if (this.last !== null && n > this.last) {
      this.progress.textContent = 'the document has ' + this.last + ' page' + (this.last === 1 ? '' : 's');
      return;
    }
    const at = n - this.first;
    if (at >= 0 && at < this.slots.length) this.box.scrollTop = at * this.slotHeight();
    else this.show(n);
    this.schedule();
  }

  schedule() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => { this.pending = false; this.update(); });
  }

  update() {
    const h = this.slotHeight();
    const view = this.box.clientHeight;
    const more = () => this.last === null || this.first + this.slots.length <= this.last;
    while (more() && this.box.scrollTop + view > (this.slots.length - 1) * h) {
      this.box.append(this.slot(this.first + this.slots.length));
    }
    while (this.first > 1 && this.box.scrollTop < h) {
      this.first--;
      this.box.prepend(this.slot(this.first));
      this.box.scrollTop += h;
    }
    // At most a dozen slots: the end farther from the view goes.
    while (this.slots.length > 12) {
      const middle = (this.box.scrollTop + view / 2) / h;
      if (middle > this.slots.length / 2) {
        this.slots[0].remove();
        this.first++;
        this.box.scrollTop -= h;
      } else {
        this.slots[this.slots.length - 1].remove();
      }
    }
    const top = Math.floor(this.box.scrollTop / h);
    const bottom = Math.ceil((this.box.scrollTop + view) / h);
    for (let i = Math.max(0, top - 1); i <= Math.min(this.slots.length - 1, bottom); i++) this.load(this.slots[i]);
    // The page the view's upper third shows is the one the box names.
    const shown = Math.floor((this.box.scrollTop + view / 3) / h);
    if (this.slots.length && document.activeElement !== this.input)
      this.input.value = String(this.first + Math.min(shown, this.slots.length - 1));
  }

  setLast(n) {
    this.last = n;
    this.count.textContent = 'of ' + n + ' page' + (n === 1 ? '' : 's');
    this.input.max = String(n);
    for (const s of [...this.slots]) if (Number(s.dataset.page) > n) s.remove();
  }

  note(slot, text) {
    const p = slot.querySelector('.placeholder');
    if (p) p.textContent = text;
  }

  async load(slot) {
    if (slot.dataset.state) return;
    slot.dataset.state = 'loading';
    const n = Number(slot.dataset.page);
    for (;;) {
      let r;
      try {
        r = await fetch('/doc/pages?' + this.source.query() + '&from=' + n);
      } catch (e) {
        this.note(slot, 'page ' + n + ': ' + e.message);
        delete slot.dataset.state;
        return;
      }
      if (!slot.isConnected) return;
      if (r.ok) {
        const last = r.headers.get('X-Last-Page');
        if (last) this.setLast(Number(last));
        // The server wrote the page, escaping all the document holds; the
        // page's policy runs no script that came with it in any case.
        const t = document.createElement('template');
        t.innerHTML = await r.text();
        slot.replaceChildren(...t.content.querySelectorAll('section.page'));
        slot.dataset.state = 'shown';
        return;
      }
      const body = await r.json().catch(() => ({}));
      if (r.status === 202) {
        this.note(slot, 'page ' + n + ': indexing, ' + body.pages + ' pages so far (' + percent(body) + ')');
        await this.waitIndex();
        if (!slot.isConnected) return;
        continue;
      }
      if (r.status === 404 && body.unknown_id && await this.source.repost()) continue;
      if (r.status === 404 && body.done) { this.setLast(body.pages); return; }
      if (r.status === 503) { await sleep(300); continue; }
      this.note(slot, 'page ' + n + ': ' + (body.error || r.statusText));
      slot.dataset.state = 'failed';
      return;
    }
  }

  async status(wait) {
    const r = await fetch('/doc/status?' + this.source.query() + (wait ? '&wait=' + wait : ''));
    const body = await r.json().catch(() => ({}));
    if (r.status === 404 && body.unknown_id && await this.source.repost()) return this.status(0);
    return r.ok ? body : null;
  }

  async waitIndex() {
    const p = await this.status(1000);
    if (p) this.report(p);
    else await sleep(500);
  }

  report(p) {
    if (p.done) {
      if (!p.index_error) this.setLast(p.pages);
      this.progress.textContent = p.index_error ? 'indexing stopped: ' + p.index_error : '';
    } else {
      this.count.textContent = 'of ' + p.pages + '+ pages';
      this.progress.textContent = 'indexing ' + percent(p);
    }
  }

  // The page count, as the index learns it.
  async watch() {
    for (;;) {
      if (!this.box.isConnected && this.started) return;
      this.started = true;
      const p = await this.status(1000);
      if (!p) { await sleep(1000); continue; }
      this.report(p);
      if (p.done) return;
    }
  }
}

// A card for one document: `convert(format)` answers a Response,
// `facts()` the facts, `source` names it for its pages.
async function showDocument(name, identity, facts, convert, source) {
  const card = document.getElementById('document-template').content.firstElementChild.cloneNode(true);
  card.querySelector('.name').textContent = name;
  document.getElementById('documents').prepend(card);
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
  const shown = card.querySelector('.identity');
  shown.textContent = identity.error ? identity.error : describe(identity);
  if (identity.error || identity.identification !== 'volkswriter3') {
    shown.classList.add('refused');
    card.querySelector('.pager').remove();
    card.querySelector('.pages').remove();
    return;
  }
  // The facts read the whole document: only when asked for.
  const box = card.querySelector('.facts-box');
  box.addEventListener('toggle', () => {
    if (!box.open || box.dataset.asked) return;
    box.dataset.asked = '1';
    facts().then(f => { if (!f.error) fillFacts(card.querySelector('.facts'), f); });
  }, { once: false });
  new PageView(card, source);
}

async function showUpload(file) {
  const q = 'name=' + encodeURIComponent(file.name);
  const post = (path) => fetch(path + (path.includes('?') ? '&' : '?') + q, { method: 'POST', body: file });
  let id = null;
  const postDoc = async () => {
    const r = await post('/doc');
    const body = await r.json().catch(() => ({ error: r.status + ' ' + r.statusText }));
    if (!r.ok) return { error: body.error || r.statusText, identity: body };
    id = body.id;
    return body;
  };
  const posted = await postDoc();
  const identity = posted.identity && !posted.error ? posted.identity : { error: posted.error };
  showDocument(file.name, identity,
    () => post('/info').then(r => r.json()),
    (fmt) => post('/convert?to=' + encodeURIComponent(fmt)),
    { query: () => 'id=' + id, repost: async () => !(await postDoc()).error });
}

function encodePath(path) {
  return path.split('/').map(encodeURIComponent).join('/');
}

async function showServed(path) {
  const file = '/file/' + encodePath(path);
  const dir = path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '';
  const r = await fetch('/list/' + encodePath(dir));
  const list = await r.json();
  const base = path.split('/').pop();
  const identity = (list.entries || []).find(e => e.name === base) || { error: 'not found' };
  showDocument(path, identity,
    () => fetch('/facts/' + encodePath(path)).then(r => r.json()),
    (fmt) => fetch(file + '?to=' + encodeURIComponent(fmt)),
    { query: () => 'path=' + encodeURIComponent(path), repost: async () => false });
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
