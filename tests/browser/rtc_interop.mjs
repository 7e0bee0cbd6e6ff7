#!/usr/bin/env node
// Headless Chromium plays the phone against `qmh-dev rtc-echo`.
//
//   node rtc_interop.mjs [--gather-only] PATH/TO/qmh-dev
//
// Chromium runs in a network namespace of its own, joined to the host by a veth pair;
// rtc-echo answers in the host namespace, bound to the host end. The page offers a data
// channel, signals are relayed as JSON lines, and framed messages (4-byte big-endian
// length header alone, then the body in messages of at most the peer's size limit) go
// through the echo and must come back intact. --gather-only stops once Chromium has
// gathered its host candidate (checks the namespace set-up without rtc-echo).
//
// Exit status: 0 pass, 1 fail, 77 skipped (needs root for the namespace).

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const CHROMIUM = process.env.QMH_CHROMIUM || '/usr/bin/chromium';
const DEADLINE_MS = 60_000;
const ECHO_EXIT_MS = 10_000;
const BROWSER_CLOSE_MS = 10_000;
// Chromium never sends a message above this, whatever the answer announces.
const CHROMIUM_SEND_LIMIT = 262_144;
const FRAME_SIZES = [1, 65_536, 262_144, 1_000_000];
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  // Without this Chromium hides its address behind an mDNS name.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// Lines of Chromium's log that only say this machine has no desktop bus.
const BROWSER_LOG_NOISE = /dbus|D-Bus|UPower|Floss/;

const started = Date.now();
const stamp = () => `[${((Date.now() - started) / 1000).toFixed(3)}s]`;
const log = (...a) => console.log(stamp(), ...a);

// ---------------------------------------------------------------- network namespace

// Names carry our pid so parallel runs differ and crashed runs can be recognised.
const NS_PREFIX = 'qmhrtc-';
const HOST_VETH_PREFIX = 'qrh';
const netNames = (pid) => ({ ns: `${NS_PREFIX}${pid}`, hostIf: `${HOST_VETH_PREFIX}${pid}`, nsIf: `qrn${pid}` });

function ip(...args) {
  return execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}
function ipQuiet(...args) {
  try { ip(...args); return true; } catch { return false; }
}
function pidAlive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

function killNamespaceProcesses(ns) {
  let pids = '';
  try { pids = ip('netns', 'pids', ns); } catch { return; }
  for (const p of pids.split(/\s+/).filter(Boolean)) {
    try { process.kill(Number(p), 'SIGKILL'); } catch { /* already gone */ }
  }
}

function removeNet(n) {
  killNamespaceProcesses(n.ns);
  ipQuiet('link', 'del', n.hostIf);
  ipQuiet('netns', 'del', n.ns);
}

// Namespaces and veths of earlier runs of this test whose process is gone (or whose pid
// is now ours).
const isStale = (pid) => pid === process.pid || !pidAlive(pid);
// rtc-echo carries the pid of the run that started it, so a killed run's echo can be found.
const OWNER_ENV = 'QMH_RTC_INTEROP_RUN';

function killStaleEchoes() {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let env;
    try { env = fs.readFileSync(`/proc/${entry}/environ`, 'latin1'); } catch { continue; }
    const m = new RegExp(`(?:^|\\0)${OWNER_ENV}=(\\d+)(?:\\0|$)`).exec(env);
    if (m && isStale(Number(m[1]))) {
      log(`stopping rtc-echo ${entry} left by run ${m[1]}`);
      try { process.kill(Number(entry), 'SIGKILL'); } catch { /* gone */ }
    }
  }
}

// Our temporary folder holds Playwright's profile too (TMPDIR points into it).
const TMP_PREFIX = 'qmhrtc-';
function removeStaleTemp() {
  const base = os.tmpdir();
  for (const entry of fs.readdirSync(base)) {
    const m = new RegExp(`^${TMP_PREFIX}(\\d+)-`).exec(entry);
    if (m && isStale(Number(m[1]))) fs.rmSync(path.join(base, entry), { recursive: true, force: true });
  }
}

function removeStale() {
  killStaleEchoes();
  removeStaleTemp();
  for (const line of ip('netns', 'list').split('\n')) {
    const m = new RegExp(`^${NS_PREFIX}(\\d+)\\b`).exec(line);
    if (m && isStale(Number(m[1]))) {
      log(`removing stale namespace ${NS_PREFIX}${m[1]}`);
      removeNet(netNames(Number(m[1])));
    }
  }
  for (const line of ip('-o', 'link', 'show').split('\n')) {
    const m = new RegExp(`^\\d+:\\s+${HOST_VETH_PREFIX}(\\d+)[@:]`).exec(line);
    if (m && isStale(Number(m[1]))) {
      log(`removing stale link ${HOST_VETH_PREFIX}${m[1]}`);
      ipQuiet('link', 'del', `${HOST_VETH_PREFIX}${m[1]}`);
    }
  }
}

// 10.213.N.0/30, N from our pid, moved on past subnets the host already uses.
function pickSubnet(pid) {
  const used = ip('-4', '-o', 'addr', 'show');
  for (let i = 0; i < 254; ++i) {
    const n = ((pid + i) % 254) + 1;
    if (!used.includes(` 10.213.${n}.`)) return n;
  }
  throw new Error('no free 10.213.N.0/30 subnet on this host');
}

function setupNet(n) {
  const N = pickSubnet(process.pid);
  const net = { ...n, hostAddr: `10.213.${N}.1`, nsAddr: `10.213.${N}.2` };
  ip('netns', 'add', net.ns);
  ip('link', 'add', net.hostIf, 'type', 'veth', 'peer', 'name', net.nsIf, 'netns', net.ns);
  ip('addr', 'add', `${net.hostAddr}/30`, 'dev', net.hostIf);
  ip('link', 'set', net.hostIf, 'up');
  ip('-n', net.ns, 'link', 'set', 'lo', 'up');
  ip('-n', net.ns, 'addr', 'add', `${net.nsAddr}/30`, 'dev', net.nsIf);
  ip('-n', net.ns, 'link', 'set', net.nsIf, 'up');
  // Chromium only gathers the source address of the default route. Routing the default
  // to lo gives it one while anything not for the veth peer dies in the namespace.
  ip('-n', net.ns, 'route', 'add', 'default', 'dev', 'lo', 'src', net.nsAddr);
  return net;
}

// Chromium keeps only the last --disable-features switch, and Playwright passes its own
// list: the wrapper folds all of them into one before entering the namespace.
function writeWrapper(dir, ns) {
  const file = path.join(dir, 'chromium-in-netns');
  const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  fs.writeFileSync(file, `#!/bin/bash
set -e
args=()
features=
for a in "$@"; do
  case "$a" in
    --disable-features=*) features="\${features:+$features,}\${a#--disable-features=}" ;;
    *) args+=("$a") ;;
  esac
done
if [ -n "$features" ]; then args+=("--disable-features=$features"); fi
exec ip netns exec ${q(ns)} ${q(CHROMIUM)} "\${args[@]}"
`, { mode: 0o700 });
  return file;
}

// The browser process is the one in the namespace started with the debugging pipe.
function browserCommandLine(ns) {
  for (const p of ip('netns', 'pids', ns).split(/\s+/).filter(Boolean)) {
    let argv;
    try { argv = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0').filter(Boolean); } catch { continue; }
    if (argv.includes('--remote-debugging-pipe') && !argv.some((a) => a.startsWith('--type='))) return argv;
  }
  return null;
}

// ---------------------------------------------------------------- page side
// Everything below up to the next section runs inside Chromium (serialised by Playwright).

function pageInstall({ maxSend }) {
  const q = {
    log: [],
    offer: null, answer: null, mid: '0',
    localCands: [], heldRemote: [], answered: false,
    inbox: [], wake: null, closed: false,
    progress: '',
    maxSend,
  };
  window.qmh = q;
  const note = (s) => q.log.push(`${(performance.now() / 1000).toFixed(3)}s ${s}`);

  const pc = new RTCPeerConnection({ iceServers: [] });
  const dc = pc.createDataChannel('qmh');
  dc.binaryType = 'arraybuffer';
  q.pc = pc; q.dc = dc;

  pc.onicecandidate = (e) => {
    // Gathering ends with a null candidate; our signalling carries no end marker.
    if (!e.candidate || !e.candidate.candidate) { note('gathering finished'); return; }
    q.localCands.push(e.candidate.candidate);
    window.qmhToNode({ kind: 'candidate', cand: e.candidate.candidate });
  };
  pc.onicegatheringstatechange = () => note(`iceGatheringState ${pc.iceGatheringState}`);
  pc.oniceconnectionstatechange = () => note(`iceConnectionState ${pc.iceConnectionState}`);
  pc.onconnectionstatechange = () => note(`connectionState ${pc.connectionState}`);
  q.opened = new Promise((resolve, reject) => {
    dc.onopen = () => { note(`channel open (id ${dc.id}, maxMessageSize ${pc.sctp && pc.sctp.maxMessageSize})`); resolve(); };
    dc.onclose = () => {
      note('channel closed');
      q.closed = true;
      reject(new Error('the data channel closed before it opened'));
      if (q.wake) q.wake();
    };
  });
  q.opened.catch(() => {});
  dc.onerror = (e) => note(`channel error: ${e.error ? e.error.message : e}`);
  dc.onmessage = (e) => {
    if (typeof e.data === 'string') {
      q.inbox.push({ text: e.data });
    } else {
      q.inbox.push(new Uint8Array(e.data));
    }
    if (q.wake) q.wake();
  };

  q.start = async () => {
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    q.offer = pc.localDescription.sdp;
    const m = /^a=mid:(\S+)/m.exec(q.offer);
    if (m) q.mid = m[1];
    note('offer created');
    window.qmhToNode({ kind: 'offer', sdp: q.offer });
  };

  q.gathered = () => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve(q.localCands);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve(q.localCands);
    });
  });

  // Chromium refuses candidates before the answer, so ours wait until it is applied.
  q.onSignal = async (s) => {
    if (s.kind === 'answer') {
      q.answer = s.sdp;
      try {
        await pc.setRemoteDescription({ type: 'answer', sdp: s.sdp });
      } catch (e) {
        throw new Error(`setRemoteDescription(answer) failed: ${e.message}`);
      }
      q.answered = true;
      note('answer applied');
      const held = q.heldRemote.splice(0);
      for (const c of held) await q.addCandidate(c);
    } else if (s.kind === 'candidate') {
      if (q.answered) await q.addCandidate(s.cand);
      else { q.heldRemote.push(s.cand); note(`holding remote candidate until the answer: ${s.cand}`); }
    }
  };
  q.addCandidate = async (cand) => {
    try {
      await pc.addIceCandidate({ candidate: cand, sdpMid: q.mid });
      note(`remote candidate added: ${cand}`);
    } catch (e) {
      throw new Error(`addIceCandidate(${JSON.stringify(cand)}) failed: ${e.message}`);
    }
  };

  // ---- framing
  const content = (index, size) => {
    const body = new Uint8Array(size);
    let x = (Math.imul(index + 1, 0x9e3779b1) ^ size) >>> 0;
    for (let i = 0; i < size; ++i) {
      x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
      body[i] = x >>> 24;
    }
    return body;
  };
  const splitFrame = (body, limit) => {
    const header = new Uint8Array(4);
    new DataView(header.buffer).setUint32(0, body.length);
    const msgs = [header];
    for (let off = 0; off < body.length; off += limit) msgs.push(body.subarray(off, Math.min(body.length, off + limit)));
    return msgs;
  };
  const HIGH_WATER = 1 << 20;
  dc.bufferedAmountLowThreshold = 256 * 1024;
  const sendMessage = async (m) => {
    while (dc.bufferedAmount > HIGH_WATER) {
      if (dc.readyState !== 'open') throw new Error(`channel ${dc.readyState} while sending`);
      await new Promise((r) => { dc.onbufferedamountlow = () => { dc.onbufferedamountlow = null; r(); }; });
    }
    try {
      dc.send(m);
    } catch (e) {
      throw new Error(`Chromium refused to send a ${m.length}-byte message (its limit from the answer: ` +
        `${pc.sctp && pc.sctp.maxMessageSize}): ${e.message}`);
    }
  };
  const nextMessage = async () => {
    for (;;) {
      if (q.inbox.length) {
        const m = q.inbox.shift();
        if (m.text !== undefined) throw new Error(`received a text message (${m.text.length} chars); the echo must send binary`);
        return m;
      }
      if (q.closed || dc.readyState !== 'open') throw new Error(`channel ${dc.readyState} while waiting for data (${q.progress})`);
      await new Promise((r) => { q.wake = () => { q.wake = null; r(); }; });
    }
  };
  const readFrame = async (what, sentLen) => {
    const sizes = [];
    const header = await nextMessage();
    sizes.push(header.length);
    if (header.length !== 4) {
      throw new Error(`${what}: expected a 4-byte header message, got ${header.length} bytes`);
    }
    const len = new DataView(header.buffer, header.byteOffset, 4).getUint32(0);
    if (len !== sentLen) throw new Error(`${what}: echoed header says ${len} bytes, sent ${sentLen}`);
    const body = new Uint8Array(len);
    let got = 0;
    while (got < len) {
      q.progress = `${what}: ${got} of ${len} body bytes back`;
      const m = await nextMessage();
      sizes.push(m.length);
      if (m.length === 0) throw new Error(`${what}: empty message inside a frame body`);
      if (got + m.length > len) {
        throw new Error(`${what}: a ${m.length}-byte message at body offset ${got} runs past the ${len}-byte body`);
      }
      body.set(m, got);
      got += m.length;
    }
    return { len, body, sizes };
  };
  const checkFrame = (what, want, wantSizes, got) => {
    for (let i = 0; i < want.length; ++i) {
      if (got.body[i] !== want[i]) {
        throw new Error(`${what}: body differs at byte ${i} (got 0x${got.body[i].toString(16)}, sent 0x${want[i].toString(16)})`);
      }
    }
    // The echo promises messages back unchanged, so boundaries must match too.
    if (got.sizes.join(',') !== wantSizes.join(',')) {
      throw new Error(`${what}: frame intact but message sizes differ: sent [${wantSizes}] got [${got.sizes}]`);
    }
  };

  // One frame at a time (pinpoints which size breaks), then all frames back to back.
  q.exchange = async (sizes, pipelined) => {
    const limit = Math.min(q.maxSend, pc.sctp ? pc.sctp.maxMessageSize : q.maxSend);
    const frames = sizes.map((size, i) => {
      const body = content(i, size);
      const msgs = splitFrame(body, limit);
      return { what: `${pipelined ? 'pipelined' : 'single'} frame ${i} (${size} bytes)`, body, msgs, sizes: msgs.map((m) => m.length) };
    });
    const sendAll = async (list) => {
      for (const f of list) for (const m of f.msgs) await sendMessage(m);
    };
    const receiveAll = async (list) => {
      for (const f of list) checkFrame(f.what, f.body, f.sizes, await readFrame(f.what, f.body.length));
    };
    if (pipelined) {
      await Promise.all([sendAll(frames), receiveAll(frames)]);
    } else {
      for (const f of frames) {
        q.progress = `${f.what}: sending`;
        await Promise.all([sendAll([f]), receiveAll([f])]);
        note(`${f.what}: echoed intact in ${f.msgs.length} messages`);
      }
    }
    q.progress = 'exchange done';
    if (q.inbox.length) throw new Error(`${q.inbox.length} unexpected extra messages after the frames`);
    return limit;
  };

  q.close = () => { note('closing the peer connection'); pc.close(); };
  q.state = () => ({
    signaling: pc.signalingState, ice: pc.iceConnectionState, connection: pc.connectionState,
    gathering: pc.iceGatheringState, channel: dc.readyState, channelId: dc.id,
    sctpMaxMessageSize: pc.sctp ? pc.sctp.maxMessageSize : null,
    dtls: pc.sctp && pc.sctp.transport ? pc.sctp.transport.state : null,
    progress: q.progress, heldRemote: q.heldRemote.slice(), log: q.log.slice(),
  });
}

// ---------------------------------------------------------------- node side

class Run {
  constructor(qmhDev, gatherOnly) {
    this.qmhDev = qmhDev;
    this.gatherOnly = gatherOnly;
    this.names = netNames(process.pid);
    this.net = null;
    this.tmp = null;
    this.browser = null;
    this.page = null;
    this.echo = null;
    this.echoExit = null;
    this.echoStderr = '';
    this.echoClosing = false;
    this.browserLogFile = null;
    this.signals = [];           // [time, direction, signal] for the report
    this.torn = false;
    let reject;
    this.aborted = new Promise((_, r) => { reject = r; });
    this.aborted.catch(() => {});
    this.abort = (err) => reject(err instanceof Error ? err : new Error(String(err)));
    this.deliveries = Promise.resolve();
  }

  // Page errors arrive as "page.evaluate: Error: msg" plus a stack of serialised code.
  async inPage(fn, arg) {
    try {
      return await this.page.evaluate(fn, arg);
    } catch (e) {
      throw new Error(firstLine(e.message).replace(/^page\.evaluate: (Error: )?/, ''));
    }
  }

  // Waits for p, or fails as soon as anything else has failed.
  step(p) { return Promise.race([p, this.aborted]); }

  async withTimeout(p, ms, what) {
    let timer;
    const t = new Promise((_, r) => { timer = setTimeout(() => r(new Error(`${what}: no result within ${ms} ms`)), ms); });
    try { return await Promise.race([p, t]); } finally { clearTimeout(timer); }
  }

  // Synchronous so that it also serves signal handlers and process exit.
  teardownSync() {
    if (this.torn) return;
    this.torn = true;
    if (this.echo && this.echo.exitCode === null && this.echo.signalCode === null) {
      try { process.kill(this.echo.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    removeNet(this.names);
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
  }

  async launchBrowser(pw) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), `${TMP_PREFIX}${process.pid}-`));
    // Playwright's profile and artifacts go in here, so a killed run leaves one folder.
    process.env.TMPDIR = this.tmp;
    const wrapper = writeWrapper(this.tmp, this.net.ns);
    this.browserLogFile = path.join(this.tmp, 'chromium.log');
    this.browser = await pw.chromium.launch({
      executablePath: wrapper,
      headless: true,
      // Its log is shown on failure.
      args: [...CHROMIUM_ARGS, '--enable-logging', `--log-file=${this.browserLogFile}`],
      // We clean the namespace up ourselves on signals; Playwright's handlers would exit first.
      handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
      timeout: 30_000,
    });
    const argv = browserCommandLine(this.net.ns);
    if (!argv) throw new Error(`no Chromium browser process found in namespace ${this.net.ns}`);
    const disables = argv.filter((a) => a.startsWith('--disable-features='));
    log(`chromium ${this.browser.version()} in ${this.net.ns}; ${disables.join(' ')}`);
    if (disables.length !== 1 || !disables[0].split(/[=,]/).includes('WebRtcHideLocalIpsWithMdns')) {
      throw new Error(`Chromium's command line must carry one --disable-features with WebRtcHideLocalIpsWithMdns, has: ${disables.join(' ') || 'none'}`);
    }
    this.page = await this.browser.newPage();
    this.page.on('pageerror', (e) => this.abort(new Error(`page error: ${e.message}`)));
    this.page.on('crash', () => this.abort(new Error('the page crashed')));
    await this.page.exposeFunction('qmhToNode', (s) => this.fromPage(s));
  }

  startEcho() {
    const args = ['rtc-echo', '--bind', this.net.hostAddr];
    log(`starting ${this.qmhDev} ${args.join(' ')}`);
    // An empty settings file: no StunServer, so ICE stays on the veth.
    const settings = path.join(this.tmp, 'settings');
    fs.writeFileSync(settings, '');
    this.echo = spawn(this.qmhDev, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, QMH_SETTINGS: settings, [OWNER_ENV]: String(process.pid) },
    });
    this.echoExit = new Promise((resolve) => {
      this.echo.on('exit', (code, signal) => resolve({ code, signal }));
      this.echo.on('error', (e) => { this.abort(new Error(`cannot start rtc-echo: ${e.message}`)); resolve({ code: null, signal: null, error: e }); });
    });
    this.echoExit.then(({ code, signal }) => {
      if (!this.echoClosing) this.abort(new Error(`rtc-echo exited early (code ${code}, signal ${signal})`));
    });
    this.echo.stdin.on('error', () => {});   // EPIPE after an early exit shows up as that exit
    this.echo.stderr.setEncoding('utf8');
    this.echo.stderr.on('data', (d) => {
      this.echoStderr += d;
      if (this.echoStderr.length > 200_000) this.echoStderr = this.echoStderr.slice(-100_000);
    });
    readline.createInterface({ input: this.echo.stdout }).on('line', (line) => this.fromEcho(line));
  }

  fromPage(s) {
    this.signals.push([stamp(), 'chromium -> rtc-echo', s]);
    if (s.kind === 'candidate') log(`chromium candidate: ${s.cand}`);
    else log(`chromium ${s.kind}:\n${indent(s.sdp)}`);
    if (this.echo) this.echo.stdin.write(`${JSON.stringify(s)}\n`);
  }

  // Holds rtc-echo to the signal format: anything else is a fault worth seeing.
  fromEcho(line) {
    let s;
    try { s = JSON.parse(line); } catch {
      return this.abort(new Error(`rtc-echo wrote a line on stdout that is not JSON: ${JSON.stringify(line)}`));
    }
    this.signals.push([stamp(), 'rtc-echo -> chromium', s]);
    if (s === null || typeof s !== 'object') return this.abort(new Error(`rtc-echo signal is not an object: ${line}`));
    let forPage;
    if (s.kind === 'answer' && typeof s.sdp === 'string') {
      log('rtc-echo answer:\n' + indent(s.sdp));
      forPage = { kind: 'answer', sdp: s.sdp };
    } else if (s.kind === 'candidate' && (typeof s.cand === 'string' || typeof s.sdp === 'string')) {
      const cand = typeof s.cand === 'string' ? s.cand : s.sdp;
      log(`rtc-echo candidate: ${cand}`);
      if (!cand.startsWith('candidate:')) {
        return this.abort(new Error(`rtc-echo candidate must be "candidate:..." without "a=" or line end: ${JSON.stringify(cand)}`));
      }
      forPage = { kind: 'candidate', cand };
    } else {
      return this.abort(new Error(`rtc-echo wrote an unexpected signal: ${line}`));
    }
    this.deliveries = this.deliveries
      .then(() => this.inPage((x) => window.qmh.onSignal(x), forPage))
      .catch((e) => this.abort(new Error(`applying rtc-echo's ${forPage.kind} in Chromium: ${e.message}`)));
  }

  async pageState() {
    try {
      return await this.withTimeout(this.inPage(() => window.qmh && window.qmh.state()), 3000, 'page state');
    } catch (e) {
      return { unavailable: e.message };
    }
  }

  async report(err) {
    console.log(`\nFAIL: ${err.message}`);
    if (this.page) {
      const st = await this.pageState();
      const { log: pageLog = [], ...rest } = st || {};
      console.log('\n--- Chromium peer connection state');
      console.log(indent(JSON.stringify(rest, null, 2)));
      console.log('--- page events');
      for (const l of pageLog) console.log(`  ${l}`);
    }
    console.log('--- signals');
    for (const [t, dir, s] of this.signals) {
      if (s && typeof s.sdp === 'string') console.log(`  ${t} ${dir} ${s.kind}:\n${indent(s.sdp, 6)}`);
      else console.log(`  ${t} ${dir} ${JSON.stringify(s)}`);
    }
    if (this.echo) {
      console.log(`--- rtc-echo stderr (${this.echoStderr.length} bytes)`);
      console.log(this.echoStderr.trimEnd() || '  (empty)');
    }
    this.printBrowserLog(80);
  }

  printBrowserLog(lines) {
    let text = '';
    try { text = fs.readFileSync(this.browserLogFile, 'utf8'); } catch { return; }
    const all = text.split('\n').filter((l) => l && !BROWSER_LOG_NOISE.test(l));
    if (!all.length) return;
    console.log(`--- Chromium log${all.length > lines ? ` (last ${lines} of ${all.length} lines)` : ''}`);
    for (const l of all.slice(-lines)) console.log(`  ${l}`);
  }

  async checkGathered() {
    const cands = await this.step(this.inPage(() => window.qmh.gathered()));
    const mine = cands.filter((c) => c.split(' ')[4] === this.net.nsAddr);
    const hidden = cands.filter((c) => c.split(' ')[4]?.endsWith('.local'));
    if (hidden.length) throw new Error(`Chromium hid its address behind mDNS: ${hidden.join(' | ')}`);
    if (!mine.length) throw new Error(`Chromium gathered no candidate on ${this.net.nsAddr}: [${cands.join(' | ')}]`);
    log(`host candidate on ${this.net.nsAddr}: ${mine[0]}`);
  }

  async run(pw) {
    removeStale();
    this.net = setupNet(this.names);
    log(`namespace ${this.net.ns}: ${this.net.hostIf} ${this.net.hostAddr}/30 (host) <-> ${this.net.nsIf} ${this.net.nsAddr}/30`);
    await this.step(this.launchBrowser(pw));
    await this.inPage(pageInstall, { maxSend: CHROMIUM_SEND_LIMIT });
    if (!this.gatherOnly) this.startEcho();
    await this.step(this.inPage(() => window.qmh.start()));
    await this.checkGathered();
    if (this.gatherOnly) return;

    await this.step(this.inPage(() => window.qmh.opened));
    const st = await this.pageState();
    log(`channel open: id ${st.channelId}, Chromium's send limit ${st.sctpMaxMessageSize}`);
    if (st.sctpMaxMessageSize !== null && st.sctpMaxMessageSize < CHROMIUM_SEND_LIMIT) {
      throw new Error(`the answer limits Chromium's messages to ${st.sctpMaxMessageSize} bytes ` +
        `(no or a small a=max-message-size); phones could not send ${CHROMIUM_SEND_LIMIT}-byte messages`);
    }
    for (const pipelined of [false, true]) {
      const limit = await this.step(this.inPage(
        ([sizes, p]) => window.qmh.exchange(sizes, p), [FRAME_SIZES, pipelined]));
      log(`${pipelined ? 'pipelined' : 'one at a time'}: frames of ${FRAME_SIZES.join(', ')} bytes ` +
        `came back intact (messages of at most ${limit} bytes)`);
    }

    this.echoClosing = true;
    await this.inPage(() => window.qmh.close());
    const exit = await this.withTimeout(this.echoExit, ECHO_EXIT_MS, 'rtc-echo exit after Chromium closed the connection');
    if (exit.code !== 0) throw new Error(`rtc-echo exited with code ${exit.code} signal ${exit.signal} after the close`);
    log('rtc-echo exited with status 0 after the close');
  }

  // A helper that outlived the test gets SIGTERM first, so it can clean up after itself.
  async stopEcho() {
    if (!this.echo || this.echo.exitCode !== null || this.echo.signalCode !== null) return;
    this.echoClosing = true;
    try { process.kill(this.echo.pid, 'SIGTERM'); } catch { return; }
    try {
      await this.withTimeout(this.echoExit, 3000, 'rtc-echo exit on SIGTERM');
    } catch (e) {
      log(`${e.message}; killing it`);
    }
  }

  async closeBrowser() {
    if (!this.browser) return;
    try {
      await this.withTimeout(this.browser.close(), BROWSER_CLOSE_MS, 'closing Chromium');
    } catch (e) {
      log(`${e.message}; killing it`);
    }
  }
}

const indent = (s, n = 4) => String(s).trimEnd().split(/\r?\n/).map((l) => ' '.repeat(n) + l).join('\n');
const firstLine = (s) => String(s).split('\n')[0];

async function main() {
  const argv = process.argv.slice(2);
  const gatherOnly = argv[0] === '--gather-only';
  if (gatherOnly) argv.shift();
  if (argv.length !== 1) {
    console.error('usage: node rtc_interop.mjs [--gather-only] PATH/TO/qmh-dev');
    return 1;
  }
  if (process.getuid() !== 0) {
    console.log('SKIP: needs root to create a network namespace and veth pair');
    return 77;
  }
  if (Number(process.versions.node.split('.')[0]) < 20) {
    console.log(`FAIL: playwright-core needs Node 20 or later, this is ${process.version}`);
    return 1;
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`FAIL: ${CHROMIUM} is missing (make deps installs the chromium package)`);
    return 1;
  }
  if (!gatherOnly) {
    try { fs.accessSync(argv[0], fs.constants.X_OK); } catch {
      console.log(`FAIL: ${argv[0]} is not an executable`);
      return 1;
    }
  }
  let pw;
  try {
    pw = await import('playwright-core');
  } catch (e) {
    console.log(`FAIL: playwright-core is not installed in tests/browser (make deps runs npm ci there): ${e.message}`);
    return 1;
  }

  const run = new Run(argv[0], gatherOnly);
  const onSignal = (sig, num) => {
    console.log(`${stamp()} ${sig}: tearing down`);
    run.teardownSync();
    process.exit(128 + num);
  };
  process.on('SIGINT', () => onSignal('SIGINT', 2));
  process.on('SIGTERM', () => onSignal('SIGTERM', 15));
  process.on('SIGHUP', () => onSignal('SIGHUP', 1));
  process.on('exit', () => run.teardownSync());
  const deadline = setTimeout(() => run.abort(new Error(`no result within ${DEADLINE_MS / 1000} s`)), DEADLINE_MS);

  let status = 0;
  try {
    await run.step(run.run(pw));
    console.log(`${stamp()} PASS`);
  } catch (e) {
    status = 1;
    await run.report(e);
  } finally {
    clearTimeout(deadline);
    await run.stopEcho();
    await run.closeBrowser();
    run.teardownSync();
  }
  return status;
}

process.exitCode = await main();
// Stray handles (a stuck pipe, a browser that would not close) must not keep us alive.
setImmediate(() => process.exit());
