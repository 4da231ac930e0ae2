// The vw3serve page in Debian's chromium, through playwright-core: drop a
// document, see it rendered with its header and facts, download it as
// DOCX (read back with pandoc), browse the served folder and open a
// document there. A screenshot of each step goes to ARTIFACTS.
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

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
let step = 0;
const shot = async (page, name) => page.screenshot({ path: path.join(artifacts, `${++step}-${name}.png`), fullPage: true });
try {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(url) && !/^(blob|data|about):/.test(r.url())) outside.push(r.url()); });
  await page.goto(url);
  await page.locator('#folder').waitFor();
  await shot(page, 'opened');

  // Drop a document on the page, as a file manager would.
  const bytes = [...fs.readFileSync(path.join(samples, 'report.vw3'))];
  const transfer = await page.evaluateHandle((b) => {
    const t = new DataTransfer();
    t.items.add(new File([new Uint8Array(b)], 'report.vw3'));
    return t;
  }, bytes);
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  const card = page.locator('.document-card').first();
  await card.locator('.identity', { hasText: 'Volkswriter 3 document (certain)' }).waitFor();
  const frame = card.frameLocator('iframe');
  await frame.locator('header', { hasText: 'Word Processing Pool: Third Quarter 1988' }).first().waitFor();
  check(await frame.locator('body', { hasText: 'THIRD QUARTER REPORT' }).count() === 1, 'the body is shown');
  await card.locator('.facts td', { hasText: 'page breaks' }).waitFor({ state: 'attached' });
  await card.locator('summary').click();
  check((await card.locator('.facts').innerText()).includes('2'), 'the facts are shown');
  await shot(page, 'dropped');

  // Download it as DOCX and read it back.
  await card.locator('select.format').selectOption('docx');
  const [download] = await Promise.all([page.waitForEvent('download'), card.locator('button.download').click()]);
  check(download.suggestedFilename() === 'report.docx', 'the download is named report.docx');
  const docx = path.join(base, 'report.docx');
  await download.saveAs(docx);
  const plain = execFileSync('pandoc', ['-f', 'docx', '-t', 'plain', docx]).toString();
  check(plain.includes('THIRD QUARTER REPORT') && plain.includes('Turnaround'), 'pandoc reads the DOCX');
  await shot(page, 'downloaded');

  // Browse the served folder and open a document there.
  await page.locator('#folder-entries button', { hasText: 'letters/' }).click();
  await page.locator('#folder-path', { hasText: '/letters' }).waitFor();
  await shot(page, 'folder');
  await page.locator('#folder-entries button', { hasText: 'letter.vw3' }).click();
  const served = page.locator('.document-card', { hasText: 'letters/letter.vw3' });
  await served.locator('.identity', { hasText: 'Volkswriter 3' }).waitFor();
  await served.frameLocator('iframe').locator('body', { hasText: 'MAISON DUB' }).waitFor();
  await shot(page, 'served-document');

  // The server's own page of the folder, without the script.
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
