// The vw3serve page in Debian's chromium, through playwright-core: drop a
// document and see its first page's header, body and footer, scroll to
// page 3, download it as DOCX (read back with pandoc), jump to a page of a
// long document by its number, browse the served folder and open a
// document there as pages. A screenshot of each step goes to ARTIFACTS
// (the build's tests/server/screenshots), numbered in order.
//
//   node browser_test.mjs VW3SERVE SAMPLES_DIR ARTIFACTS
// Exit 0 passed, 1 failed, 77 skipped (no playwright-core or chromium).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const [serve, samples, artifacts] = process.argv.slice(2);
const CHROMIUM = '/usr/bin/chromium';
const skip = (why) => {
  if (process.env.CI === 'true') { console.log('FAIL: ' + why + ' (CI=true: the test may not be skipped)'); process.exit(1); }
  console.log('skipped: ' + why);
  process.exit(77);
};

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  skip('playwright-core is not installed (npm ci in tests/server/browser, as scripts/setup.sh does)');
}
if (!fs.existsSync(CHROMIUM)) skip(CHROMIUM + ' is missing (apt-get install chromium)');

const failures = [];
const check = (ok, what) => { if (!ok) { failures.push(what); console.log('FAIL: ' + what); } };

// Only this run's screenshots: a numbered step that no longer exists must not
// stand beside them as if it had just been taken.
for (const name of fs.existsSync(artifacts) ? fs.readdirSync(artifacts) : [])
    if (name.endsWith('.png')) fs.rmSync(path.join(artifacts, name));
fs.mkdirSync(artifacts, { recursive: true });
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vw3serve-browser-'));
const root = path.join(base, 'root');
fs.mkdirSync(path.join(root, 'letters'), { recursive: true });
fs.copyFileSync(path.join(samples, 'letter.vw3'), path.join(root, 'letters', 'letter.vw3'));
fs.copyFileSync(path.join(samples, 'report.vw3'), path.join(root, 'report.vw3'));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vw3serve-browser-tmp-'));

const server = spawn(serve, ['--listen', '127.0.0.1:0', '--root', root],
  { env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'ignore'] });
const url = await new Promise((resolve, reject) => {
  readline.createInterface({ input: server.stdout }).once('line', (line) => {
    const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(line);
    m ? resolve(m[0]) : reject(new Error('no address: ' + line));
  });
  server.once('exit', () => reject(new Error('vw3serve ended')));
});

// A document of many pages, each with its header, footer and number: 27
// one-line paragraphs (a line and an empty line each) fill a page of 54 rows.
const LONG_PARAGRAPHS = 1500;
const longDocument = () => {
  let text = '..HEAD1OC Long document header\r\n..FOOT1OR Long page #\r\n';
  for (let i = 0; i < LONG_PARAGRAPHS; i++) text += 'Paragraph ' + i + ' of the long document.\r\n\r\n';
  return Buffer.from(text + '\x1a\x1aL', 'latin1');
};
fs.mkdirSync(path.join(root, 'archive'));
fs.writeFileSync(path.join(root, 'archive', 'long.vw3'), longDocument());

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
let step = 0;
const file = (name) => path.join(artifacts, `${++step}-${name}.png`);
const shot = async (page, name) => page.screenshot({ path: file(name), fullPage: true });
const shotOf = async (locator, name) => locator.screenshot({ path: file(name) });
// Drop files on the page, as a file manager would.
const drop = async (page, name, bytes) => {
  const transfer = await page.evaluateHandle(([n, b]) => {
    const t = new DataTransfer();
    t.items.add(new File([new Uint8Array(b)], n));
    return t;
  }, [name, [...bytes]]);
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  return page.locator('.document-card', { has: page.locator('h2.name', { hasText: name }) }).first();
};
// Wheel the pages box down until page `n`'s top is in the upper part of its view.
const scrollTo = async (page, card, n) => {
  const box = card.locator('.pages');
  await box.hover();
  for (let i = 0; i < 200; i++) {
    const seen = await box.evaluate((b, n) => {
      const s = b.querySelector('.slot[data-page="' + n + '"]');
      if (!s) return false;
      const r = s.getBoundingClientRect(), v = b.getBoundingClientRect();
      return r.top <= v.top + v.height / 4 && r.bottom > v.top;
    }, n);
    if (seen) return;
    await page.mouse.wheel(0, 400);
    await box.evaluate(() => new Promise(requestAnimationFrame));
  }
  throw new Error('page ' + n + ' never scrolled into view');
};
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 1000 } });
  const page = await context.newPage();
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(url) && !/^(blob|data|about):/.test(r.url())) outside.push(r.url()); });
  await page.goto(url);
  await page.locator('#folder').waitFor();
  await shot(page, 'opened');

  // Drop a document: its first page with header, body and footer.
  const card = await drop(page, 'report.vw3', fs.readFileSync(path.join(samples, 'report.vw3')));
  await card.locator('.identity', { hasText: 'Volkswriter 3 document (certain)' }).waitFor();
  const first = card.locator('section.page#page-1');
  await first.locator('header', { hasText: 'Word Processing Pool: Third Quarter 1988' }).waitFor();
  check(await first.locator('div', { hasText: 'THIRD QUARTER REPORT' }).count() === 1, 'page 1 shows its body');
  check((await first.locator('footer').innerText()).trim() === 'Page 1', 'page 1 shows its footer with its number');
  await card.locator('.page-count', { hasText: 'of 3 pages' }).waitFor();
  await card.locator('summary').click();
  await card.locator('.facts td', { hasText: 'page breaks' }).waitFor();
  check((await card.locator('.facts').innerText()).includes('2'), 'the facts are shown');
  await shotOf(card, 'dropped-page-1');

  // Scroll to page 3: it is fetched as it comes into view.
  await scrollTo(page, card, 3);
  const third = card.locator('section.page#page-3');
  await third.locator('footer', { hasText: 'Page 3' }).waitFor();
  check((await third.locator('header').innerText()).includes('Word Processing Pool'), 'page 3 shows its header');
  const named = await card.locator('.page-number').evaluate((input) => new Promise((done) => {
    const end = Date.now() + 10000;
    const look = () => (input.value === '3' || Date.now() > end ? done(input.value) : requestAnimationFrame(look));
    look();
  }));
  check(named === '3', 'the page-number box names the page in view: ' + named);
  await shotOf(card, 'scrolled-page-3');

  // Download it as DOCX and read it back.
  await card.locator('select.format').selectOption('docx');
  const [download] = await Promise.all([page.waitForEvent('download'), card.locator('button.download').click()]);
  check(download.suggestedFilename() === 'report.docx', 'the download is named report.docx');
  const docx = path.join(base, 'report.docx');
  await download.saveAs(docx);
  const plain = execFileSync('pandoc', ['-f', 'docx', '-t', 'plain', docx]).toString();
  check(plain.includes('THIRD QUARTER REPORT') && plain.includes('Turnaround'), 'pandoc reads the DOCX');
  await card.locator('.status', { hasText: 'downloaded report.docx' }).waitFor();
  await shotOf(card, 'downloaded-docx');

  // A long document: jump to a page by its number.
  const long = await drop(page, 'long.vw3', longDocument());
  await long.locator('section.page#page-1 footer', { hasText: 'Long page 1' }).waitFor();
  const pages = Math.ceil(LONG_PARAGRAPHS / 27);
  await long.locator('.page-count', { hasText: 'of ' + pages + ' pages' }).waitFor();
  await long.locator('.page-number').fill('40');
  await long.locator('.page-number').press('Enter');
  const fortieth = long.locator('section.page#page-40');
  await fortieth.locator('footer', { hasText: 'Long page 40' }).waitFor();
  check((await fortieth.locator('header').innerText()).includes('Long document header'), 'page 40 shows its header');
  check((await fortieth.locator('div').first().innerText()).startsWith('Paragraph ' + 39 * 27 + ' '),
    'page 40 begins with its own paragraph');
  check(await long.locator('.slot').count() <= 12, 'only the pages near the view are in the page');
  await shotOf(long, 'jumped-page-40');
  await long.locator('.page-number').fill(String(pages + 5));
  await long.locator('.page-number').press('Enter');
  await long.locator('.progress', { hasText: 'the document has ' + pages + ' pages' }).waitFor();

  // Browse the served folder and open a document there as pages.
  await page.locator('#folder-entries button', { hasText: 'archive/' }).click();
  await page.locator('#folder-path', { hasText: '/archive' }).waitFor();
  await shot(page, 'folder');
  await page.locator('#folder-entries button', { hasText: 'long.vw3' }).click();
  const served = page.locator('.document-card', { has: page.locator('h2.name', { hasText: 'archive/long.vw3' }) });
  await served.locator('.identity', { hasText: 'Volkswriter 3' }).waitFor();
  await served.locator('section.page#page-1 header', { hasText: 'Long document header' }).waitFor();
  await scrollTo(page, served, 3);
  await served.locator('section.page#page-3 footer', { hasText: 'Long page 3' }).waitFor();
  await shotOf(served, 'served-document-page-3');

  // The server's own page of a document, without the script.
  await page.goto(url + 'browse/letters/letter.vw3');
  await page.frameLocator('iframe.document').locator('body', { hasText: 'MAISON DUB' }).waitFor();
  await shot(page, 'browse-page');
  check(outside.length === 0, 'nothing fetched from elsewhere: ' + outside.join(', '));
} catch (e) {
  failures.push(String(e));
  console.log('FAIL: ' + e);
} finally {
  await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  check(fs.readdirSync(tmp).length === 0, 'TMPDIR is left empty');
  fs.rmSync(base, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} check(s) failed` : `browser checks passed; screenshots in ${artifacts}`);
process.exit(failures.length ? 1 : 0);
