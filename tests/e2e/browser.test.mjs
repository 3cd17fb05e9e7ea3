// A real headless browser plays the fake game through the proxy, the way a player
// would: the login form with its hashing script, the game's frames, a fight page,
// a form post, chat beside a slow page, the logout; then once more with
// JavaScript off, where the typed password must be refused before it leaves.
//
// Checks what the browser shows, what the fake game server received (from its
// --record file) and what the proxy printed. Everything stays on 127.0.0.1; the
// browser is Debian's Chromium (never a downloaded one) and every wait is bounded.
//
// The proxy runs from an installation of the test's own (a copy of bin/pelliway
// beside a Resources/ with pass-through scripts), so a player's build/Resources/ is
// never touched.
//
// Environment: PELLIWAY_BUILD_DIR (default <repo>/build, with bin/pelliway and
// bin/fake_game_server), PELLIWAY_CHROMIUM (default: chromium on
// PATH), PELLIWAY_E2E_PROXY_BIN / PELLIWAY_E2E_FAKE_BIN to try other binaries.
// Artifacts (screenshot, proxy output, request record) go to
// <build>/test-artifacts/.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { chmod, copyFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = path.resolve(process.env.PELLIWAY_BUILD_DIR || path.join(repo, 'build'));
const proxyBin = process.env.PELLIWAY_E2E_PROXY_BIN || path.join(buildDir, 'bin', 'pelliway');
const fakeBin = process.env.PELLIWAY_E2E_FAKE_BIN || path.join(buildDir, 'bin', 'fake_game_server');
const artifacts = path.join(buildDir, 'test-artifacts');

const agentPrefix = 'pelliway/3.0alpha-3 (linux)';
const refusal =
  'Non-secure login rejected. Non-secure login sends your password in cleartext and is a ' +
  'really bad idea, especially for proxy connections. Enable javascript to use Zem\'s safer ' +
  'hash-based login system!';
const account = 'TestChar';
const typedPassword = 'correct-horse-7781';
const slowPath = '/fight.php';
const slowMs = 1500;

const step = 15_000; // the bound of any single browser wait
const whole = 90_000; // the bound of the whole file, below the runner's own limit

// ---- processes ------------------------------------------------------------------

const children = [];

// A program started for the test, its output kept (bytes as latin1 text).
class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.out = '';
    this.exited = null;
    this.proc = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('latin1');
    this.proc.stderr.setEncoding('latin1');
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.out += d; });
    this.exit = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
      this.proc.on('error', (e) => {
        this.exited = { error: e };
        resolve(this.exited);
      });
    });
    children.push(this);
  }

  // Resolves with the first match of `re` in the output; fails at `ms` or at exit.
  async waitFor(re, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const m = this.out.match(re);
      if (m) return m;
      if (this.exited) break;
      await sleep(25);
    }
    throw new Error(`${this.name}: no ${re} within ${ms} ms (exit ${JSON.stringify(this.exited)}); ` +
                    `output:\n${this.out}`);
  }

  async stop() {
    if (this.exited) return;
    this.proc.kill('SIGTERM');
    const ended = await Promise.race([this.exit, sleep(3000).then(() => false)]);
    if (!ended && !this.exited) {
      this.proc.kill('SIGKILL');
      await Promise.race([this.exit, sleep(2000)]);
    }
  }
}

// Should the runner itself be stopped, nothing of ours outlives it.
process.on('exit', () => {
  for (const c of children) if (!c.exited) c.proc.kill('SIGKILL');
});

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One plain GET on loopback: { status, body } or null when nothing answered.
function plainGet(url, ms) {
  return new Promise((resolve) => {
    const req = http.get(url, { agent: false, timeout: ms }, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', () => resolve(null));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

function findChromium() {
  if (process.env.PELLIWAY_CHROMIUM) return process.env.PELLIWAY_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (dir && existsSync(p)) return p;
    }
  }
  return null;
}

// The largest count of unread bytes on any established socket whose local port is
// `port`. The fake server reads the next request on a connection only after it
// has answered the one before, so bytes waiting here while an answer is held back
// are a request that was written before that answer came: a pipelined request.
function unreadBytesOnPort(port) {
  let most = 0;
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!existsSync(file)) continue;
    for (const line of readFileSync(file, 'latin1').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 5 || f[3] !== '01') continue; // 01: established
      if (parseInt(f[1].split(':').pop(), 16) !== port) continue;
      most = Math.max(most, parseInt(f[4].split(':')[1], 16));
    }
  }
  return most;
}

// Every file under `dir` whose bytes contain `needle`.
function filesContaining(dir, needle) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    const st = statSync(p);
    if (st.isDirectory()) found.push(...filesContaining(p, needle));
    else if (st.isFile() && readFileSync(p).includes(Buffer.from(needle, 'latin1'))) found.push(p);
  }
  return found;
}

// What the text files in `dir` gained since `sizes` (name -> size) was taken.
function textLogSizes(dir) {
  const sizes = new Map();
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (name.endsWith('.txt') && statSync(p).isFile()) sizes.set(name, statSync(p).size);
  }
  return sizes;
}

function textLogGrowth(dir, sizes) {
  const grown = new Map();
  for (const [name, size] of textLogSizes(dir)) {
    const bytes = readFileSync(path.join(dir, name));
    grown.set(name, bytes.subarray(Math.min(sizes.get(name) || 0, size)).toString('latin1'));
  }
  return grown;
}

// ---- the world of one run ---------------------------------------------------------

const world = {
  tmp: null,
  recordFile: null,
  fake: null,
  fakePort: 0,
  proxy: null,
  origin: null,
  dataDir: null,
  resources: null, // the proxy's working directory, in an installation of the test's own
  logSizes: null, // its text logs before the run
  chromium: null,
  contexts: [],
  offLoopback: [], // any request the browser tried beyond 127.0.0.1
  browserAgent: null, // the User-Agent the browser sent to the proxy
  sessionId: null, // the PHPSESSID value, once logged in
  page: null,
};

// A player's installation: the program in bin/, and beside it Resources/ with the
// scripts a player who changes nothing would run, the ones tools/build.sh lays: every
// page goes through as the game sent it, intercept.lua fetching it through the proxy's
// own page pipeline.
const leastScripts = path.join(repo, 'tools', 'least-scripts');

async function install(root) {
  const bin = path.join(root, 'install', 'bin');
  world.resources = path.join(root, 'install', 'Resources');
  await mkdir(bin, { recursive: true });
  await mkdir(path.join(world.resources, 'scripts'), { recursive: true });
  const exe = path.join(bin, 'pelliway');
  await copyFile(proxyBin, exe);
  await chmod(exe, 0o755);
  for (const name of readdirSync(leastScripts)) {
    await copyFile(path.join(leastScripts, name), path.join(world.resources, 'scripts', name));
  }
  return exe;
}

function records() {
  if (!existsSync(world.recordFile)) return [];
  return readFileSync(world.recordFile, 'latin1')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
}

function header(record, name) {
  const h = record.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return h ? h[1] : undefined;
}

function describeRecords(list) {
  return list
    .map((r) => `#${r.connection}.${r.index} +${r.ms}ms ${r.method} ${r.target}` +
                ` cookie=${header(r, 'Cookie') === undefined ? '-' : 'yes'}`)
    .join('\n');
}

async function launch({ javaScriptEnabled }) {
  const profile = await mkdtemp(path.join(world.tmp, 'profile-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: world.chromium,
    headless: true,
    args,
    javaScriptEnabled,
    timeout: 30_000,
    viewport: { width: 1000, height: 700 },
  });
  context.setDefaultTimeout(step);
  context.setDefaultNavigationTimeout(step);
  // Loopback only: anything else is refused in the browser and shown as a failure.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    world.offLoopback.push(url.href);
    return route.abort();
  });
  context.on('request', (r) => {
    if (r.url().startsWith(world.origin) && !world.browserAgent) {
      world.browserAgent = r.headers()['user-agent'] || null;
    }
  });
  world.contexts.push(context);
  return context;
}

function loggedIn() {
  assert.ok(world.sessionId, 'the login step did not leave a session');
}

describe('a real browser through the proxy', { timeout: whole }, () => {
  const watchdog = setTimeout(() => {
    for (const c of children) if (!c.exited) c.proc.kill('SIGKILL');
  }, whole + 5_000);
  watchdog.unref();

  before(async () => {
    world.chromium = findChromium();
    assert.ok(world.chromium, 'no chromium on PATH (install Debian\'s chromium or set PELLIWAY_CHROMIUM)');
    for (const bin of [proxyBin, fakeBin]) assert.ok(existsSync(bin), `missing ${bin}: build first`);
    await mkdir(artifacts, { recursive: true });
    world.tmp = await mkdtemp(path.join(os.tmpdir(), 'pelliway-e2e-'));
    world.proxyBin = await install(world.tmp);
    world.logSizes = textLogSizes(world.resources);
    world.recordFile = path.join(world.tmp, 'requests.jsonl');
    world.dataDir = path.join(world.tmp, 'data');
    await mkdir(world.dataDir);

    world.fake = new Child('fake_game_server', fakeBin,
                           ['--record', world.recordFile, '--slow', `${slowPath}=${slowMs}`],
                           process.env);
    world.fakePort = Number((await world.fake.waitFor(/listening on (\d+)/, 10_000))[1]);

    const port = await freePort();
    world.origin = `http://127.0.0.1:${port}`;
    const env = { ...process.env };
    delete env.PELLIWAY_USE_PROXY_SERVER;
    Object.assign(env, {
      PELLIWAY_SERVER: `http://127.0.0.1:${world.fakePort}/`,
      PELLIWAY_PORT: String(port),
      PELLIWAY_LAUNCH_BROWSER: '0',
      PELLIWAY_DIRECTORY: world.dataDir,
    });
    world.proxy = new Child('pelliway', world.proxyBin, [], env);
    const ready = Date.now() + 30_000;
    let live = null;
    while (Date.now() < ready && !world.proxy.exited) {
      live = await plainGet(`${world.origin}/pelliway-test`, 1000);
      if (live && live.status === 200) break;
      await sleep(100);
    }
    assert.ok(live && live.status === 200,
              `the proxy never answered /pelliway-test: ${JSON.stringify(live)}\n${world.proxy.out}`);
    assert.equal(records().length, 0, 'the liveness answer must not reach the game');
  });

  after(async () => {
    for (const c of world.contexts) await c.close().catch(() => {});
    for (const c of [world.proxy, world.fake]) if (c) await c.stop();
    if (world.proxy) await writeFile(path.join(artifacts, 'proxy-output.txt'), world.proxy.out, 'latin1');
    if (world.recordFile && existsSync(world.recordFile)) {
      await copyFile(world.recordFile, path.join(artifacts, 'game-requests.jsonl'));
    }
    if (world.tmp) await rm(world.tmp, { recursive: true, force: true });
    clearTimeout(watchdog);
  });

  test('the login form hashes in the page and the game\'s cookie lands on the proxy\'s origin', async () => {
    const context = await launch({ javaScriptEnabled: true });
    const page = world.page = await context.newPage();
    await page.goto(`${world.origin}/login.php`);
    assert.equal(await page.locator('input[name=password]').count(), 1, 'no login form shown');
    await page.fill('input[name=loginname]', account);
    await page.fill('input[name=password]', typedPassword);
    const answers = [];
    page.on('response', (r) => {
      if (r.request().method() === 'POST' && new URL(r.url()).pathname === '/login.php') {
        answers.push(r);
      }
    });
    await Promise.all([
      page.waitForURL(`${world.origin}/game.php`, { timeout: step }),
      page.click('input[type=submit]'),
    ]);
    assert.equal(answers.length, 1, 'one answer to the login post');
    assert.equal(answers[0].status(), 302);
    assert.equal(await answers[0].headerValue('location'), 'game.php');

    const cookies = await context.cookies(world.origin);
    const session = cookies.find((c) => c.name === 'PHPSESSID');
    assert.ok(session, `no PHPSESSID cookie for ${world.origin}: ${JSON.stringify(cookies)}`);
    assert.equal(session.domain, '127.0.0.1');
    assert.equal(session.path, '/');
    assert.match(session.value, /^[0-9a-z]+$/);
    world.sessionId = session.value;
    // Handed on whole, as the game set it.
    assert.equal(await answers[0].headerValue('set-cookie'), `PHPSESSID=${session.value}; path=/`);

    const all = records();
    const posts = all.filter((r) => r.path === '/login.php' && r.method === 'POST');
    assert.equal(posts.length, 1, `one login post expected:\n${describeRecords(all)}`);
    const post = posts[0];
    const form = new URLSearchParams(post.body);
    assert.equal(form.get('loginname'), account);
    assert.equal(form.get('password'), '', 'the page script empties the password field');
    assert.match(form.get('response') || '', /^[0-9a-f]{8}$/, 'the page script fills the hash');
    assert.ok(!post.body.includes(typedPassword), 'the typed password reached the game');
    assert.equal(header(post, 'Cookie'), undefined, 'the login post carries no cookie');
    assert.equal(all.filter((r) => r.connection === post.connection).length, 1,
                 'the login post goes on a connection of its own');
    // The game's redirect is followed with the new session, then the browser comes back.
    const games = all.filter((r) => r.path === '/game.php');
    assert.ok(games.length >= 1, `game.php never reached the game:\n${describeRecords(all)}`);
    for (const g of games) assert.equal(header(g, 'Cookie'), `PHPSESSID=${world.sessionId}`);

    await world.proxy.waitFor(new RegExp(`Logging in as ${account} \\(ascension 42\\)`), 5000);
  });

  test('the game\'s frames load with the session cookie', async () => {
    loggedIn();
    const main = world.page.frame({ name: 'mainpane' });
    assert.ok(main, 'game.php has no mainpane frame');
    await main.waitForSelector('text=main map');
    assert.match(await main.locator('body').innerText(), new RegExp(`${account}'s main map`));
    const mains = records().filter((r) => r.path === '/main.php');
    assert.ok(mains.length >= 1);
    for (const r of mains) assert.equal(header(r, 'Cookie'), `PHPSESSID=${world.sessionId}`);
  });

  test('the main page and a fight page show the game\'s pages', async () => {
    loggedIn();
    const page = world.page;
    await page.goto(`${world.origin}/main.php`);
    assert.match(await page.locator('body').innerText(), new RegExp(`${account}'s main map`));
    assert.equal(await page.title(), 'Main Map');
    await page.screenshot({ path: path.join(artifacts, 'main-page.png'), fullPage: true });

    const started = Date.now();
    await page.goto(`${world.origin}/fight.php`);
    assert.match(await page.locator('body').innerText(), /You're fighting a fake monster/);
    assert.ok(Date.now() - started >= slowMs - 50, 'the fight page is held back by the game');
  });

  test('a posted form reaches the game as a form post', async () => {
    loggedIn();
    const page = world.page;
    await page.goto(`${world.origin}/choice.php`);
    assert.match(await page.locator('body').innerText(), /A Fork in the Road/);
    const before = records().length;
    await page.click('input[type=submit]');
    await page.waitForSelector('text=You take fork number 1');
    const posted = records().slice(before).filter((r) => r.path === '/choice.php');
    assert.equal(posted.length, 1, describeRecords(records().slice(before)));
    const [r] = posted;
    assert.equal(r.method, 'POST');
    assert.equal(r.body, 'whichchoice=1&option=1');
    assert.match(header(r, 'Content-Type') || '', /^application\/x-www-form-urlencoded/);
    assert.equal(header(r, 'Cookie'), `PHPSESSID=${world.sessionId}`);
  });

  test('chat is answered beside a slow page, pipelined on the session\'s one connection', async () => {
    loggedIn();
    const page = world.page;
    const before = records().length;
    let unread = 0;
    const sampler = setInterval(() => {
      unread = Math.max(unread, unreadBytesOnPort(world.fakePort));
    }, 20);
    let result;
    try {
      result = await page.evaluate(async ({ slowPath, limit }) => {
        const bounded = (url) => fetch(url, { signal: AbortSignal.timeout(limit) })
          .then(async (r) => ({ status: r.status, text: await r.text() }));
        const slow = bounded(slowPath);
        await new Promise((resolve) => setTimeout(resolve, 400));
        const chat = await bounded('/newchatmessages.php?lasttime=0');
        return { slow: await slow, chat };
      }, { slowPath, limit: step });
    } finally {
      clearInterval(sampler);
    }
    assert.equal(result.chat.status, 200);
    assert.match(result.chat.text, /Welcome to chat\./);
    assert.equal(result.slow.status, 200);
    assert.match(result.slow.text, /a fake monster/);

    const list = records().slice(before);
    const slow = list.find((r) => r.path === slowPath);
    const chat = list.find((r) => r.path === '/newchatmessages.php');
    assert.ok(slow && chat, describeRecords(list));
    assert.equal(header(chat, 'Cookie'), `PHPSESSID=${world.sessionId}`);
    assert.equal(chat.connection, slow.connection,
                 `chat and the slow page share the session's connection:\n${describeRecords(list)}`);
    assert.ok(chat.index > slow.index);
    if (existsSync('/proc/net/tcp')) {
      assert.ok(unread > 0,
                'no request was waiting on the game connection while the slow answer was held ' +
                `back: the proxy does not pipeline\n${describeRecords(list)}`);
    }
  });

  test('logging out stores the settings first and ends the game session', async () => {
    loggedIn();
    const page = world.page;
    const before = records().length;
    await page.goto(`${world.origin}/logout.php`);
    assert.equal(await page.locator('input[name=password]').count(), 1,
                 'after the logout the game shows its login form');
    const list = records().slice(before);
    const logoutAt = list.findIndex((r) => r.path === '/logout.php');
    assert.ok(logoutAt >= 0, describeRecords(list));
    assert.equal(header(list[logoutAt], 'Cookie'), `PHPSESSID=${world.sessionId}`);
    const store = list.findIndex((r) => r.path === '/actionbar.php' && r.method === 'POST');
    assert.ok(store >= 0 && store < logoutAt,
              `the settings are stored before the logout goes out:\n${describeRecords(list)}`);
    await world.proxy.waitFor(/stored settings on server \(\d+ bytes\.\)/, 2000);

    await page.goto(`${world.origin}/main.php`);
    assert.equal(await page.locator('input[name=password]').count(), 1,
                 'the old session no longer opens the game');
  });

  test('with JavaScript off the typed password is refused and never sent', async () => {
    const context = await launch({ javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto(`${world.origin}/login.php`);
    await page.fill('input[name=loginname]', account);
    await page.fill('input[name=password]', typedPassword);
    const before = records().length;
    const printed = world.proxy.out.length;
    await page.click('input[type=submit]');
    await page.waitForSelector('text=Non-secure login rejected.');
    assert.equal((await page.locator('body').innerText()).trim(), refusal);
    await sleep(300); // anything sent on would be recorded by now
    // The page handler still asks the game for the status of the (absent) session
    // before it looks at the form; nothing of the form may follow it.
    const sent = records().slice(before);
    const carried = sent.filter((r) => r.method !== 'GET' || r.body !== '' ||
                                       r.target.includes(typedPassword) ||
                                       r.target.includes('loginname'));
    assert.equal(carried.length, 0, `the refused form reached the game:\n${describeRecords(sent)}`);
    assert.doesNotMatch(world.proxy.out.slice(printed), /Logging in|posting login/);
  });

  test('every request reached the game with the proxy\'s User-Agent', () => {
    const all = records();
    assert.ok(all.length > 0);
    assert.ok(world.browserAgent, 'the browser\'s User-Agent was not seen');
    for (const r of all) {
      assert.equal(header(r, 'User-Agent'), `${agentPrefix} ${world.browserAgent}`,
                   `${r.method} ${r.target}`);
    }
  });

  test('the proxy never shows the session id or the password, and stores no session id', () => {
    loggedIn();
    assert.ok(!world.proxy.out.includes(world.sessionId), 'the session id was printed');
    assert.ok(!world.proxy.out.includes(typedPassword), 'the password was printed');
    assert.deepEqual(filesContaining(world.dataDir, world.sessionId), [],
                     'a data file holds the session id in clear');
    for (const [name, text] of textLogGrowth(world.resources, world.logSizes)) {
      assert.ok(!text.includes(world.sessionId), `${name} holds the session id`);
      assert.ok(!text.includes(typedPassword), `${name} holds the password`);
    }
  });

  test('the browser stayed on loopback', () => {
    assert.deepEqual(world.offLoopback, []);
  });
});
