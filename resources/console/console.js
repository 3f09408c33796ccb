// The web console's page logic: one WebSocket to the process (docs/console.md), its requests and
// events, and the views of the page.
//
// Everything received is rendered as text (textContent, never markup): pool, command and property
// names, values and error texts come from the process and from definition files that anyone may
// have written.
'use strict';

(function () {
  const REFRESH_MS = 2000;
  const REPLY_TIMEOUT_MS = 30000;
  const BACKOFF_FIRST_MS = 500;
  const BACKOFF_MAX_MS = 10000;
  const MAX_LOG_LINES = 2000;
  const MAX_CALL_GROUPS = 100;
  const MAX_CALL_ANSWERS = 500;  // a call that answers on and on keeps its latest answers

  // --- Small helpers -----------------------------------------------------------------------------

  const byId = (id) => document.getElementById(id);

  // el('li', {class: 'x', dataset: {a: '1'}, onclick: f}, 'text', childNode, ...): an element whose
  // text children become text nodes. Attributes go through setAttribute, text through text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key === 'hidden') node.hidden = true;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.firstChild.remove();
  }

  // Compact JSON for short values, indented when a line would be too long to read.
  function jsonText(value) {
    const compact = JSON.stringify(value);
    if (compact === undefined) return String(value);
    return compact.length > 100 ? JSON.stringify(value, null, 2) : compact;
  }

  function clockText(ms) {
    const d = typeof ms === 'number' ? new Date(ms) : new Date();
    const pad = (n, w) => String(n).padStart(w, '0');
    return `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.` +
      pad(d.getMilliseconds(), 3);
  }

  // A node's "instances" (and "queued") may be a count or a list; the page shows a count.
  function countOf(value) {
    if (Array.isArray(value)) return value.length;
    if (typeof value === 'number') return value;
    return 0;
  }

  function showError(node, text) {
    node.textContent = text || '';
    node.hidden = !text;
  }

  function plural(n, word) {
    return `${n} ${word}${n === 1 ? '' : 's'}`;
  }

  // Appends a line to a bounded log, following the bottom when the reader is there.
  function appendLine(log, line) {
    const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.append(line);
    while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
    if (atBottom) log.scrollTop = log.scrollHeight;
  }

  // --- The connection ----------------------------------------------------------------------------
  //
  // One WebSocket at a time. Requests carry an id of ours and resolve with their reply (rejecting
  // with the reply's error when "ok" is false); events go to onEvent. A closed socket fails every
  // pending request and is opened again after a delay that doubles up to BACKOFF_MAX_MS and starts
  // over once a session said hello.

  class Connection {
    constructor(url) {
      this.url = url;
      this.socket = null;
      this.state = 'disconnected';
      this.nextId = 1;
      this.pending = new Map();
      this.backoff = BACKOFF_FIRST_MS;
      this.retryAt = 0;
      this.retryTimer = null;
      this.onState = () => {};
      this.onEvent = () => {};
      this.onOpen = () => {};
      this.onClose = () => {};
    }

    setState(state, detail) {
      this.state = state;
      this.onState(state, detail || '');
    }

    connect() {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.setState('connecting');
      let socket;
      try {
        socket = new WebSocket(this.url);
      } catch (error) {
        this.scheduleRetry(String(error.message || error));
        return;
      }
      this.socket = socket;
      socket.addEventListener('open', () => {
        if (socket !== this.socket) return;
        this.setState('connected');
        this.onOpen();
      });
      socket.addEventListener('message', (message) => {
        if (socket === this.socket) this.receive(message.data);
      });
      socket.addEventListener('close', (close) => {
        if (socket !== this.socket) return;
        this.socket = null;
        this.failPending('the connection closed');
        this.onClose();
        const why = close.code === 1009 ? 'a message was too large' : '';
        this.scheduleRetry(why);
      });
    }

    scheduleRetry(why) {
      const delay = Math.min(this.backoff, BACKOFF_MAX_MS);
      this.backoff = Math.min(this.backoff * 2, BACKOFF_MAX_MS);
      this.retryAt = Date.now() + delay;
      this.retryWhy = why;
      this.setState('disconnected', this.retryText());
      this.retryTimer = setTimeout(() => this.connect(), delay);
    }

    retryText() {
      const seconds = Math.max(0, Math.ceil((this.retryAt - Date.now()) / 1000));
      const prefix = this.retryWhy ? `${this.retryWhy}; ` : '';
      return `${prefix}reconnecting in ${seconds} s`;
    }

    reconnectNow() {
      if (this.state === 'disconnected') {
        this.backoff = BACKOFF_FIRST_MS;
        this.connect();
      }
    }

    receive(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (error) {
        console.warn('console: a message that is not JSON', text);
        return;
      }
      if (message === null || typeof message !== 'object') return;
      if (typeof message.event === 'string') {
        if (message.event === 'hello') this.backoff = BACKOFF_FIRST_MS;
        this.onEvent(message);
        return;
      }
      const waiting = this.pending.get(message.id);
      if (!waiting) {
        if (message.ok === false) console.warn('console: request refused', message.error);
        return;
      }
      this.pending.delete(message.id);
      clearTimeout(waiting.timer);
      if (message.ok === true) waiting.resolve(message);
      else waiting.reject(new Error(typeof message.error === 'string' ? message.error : 'refused'));
    }

    // Sends {"id", "op", ...members}; resolves with the reply.
    request(op, members) {
      return new Promise((resolve, reject) => {
        if (!this.socket || this.state !== 'connected') {
          reject(new Error('not connected'));
          return;
        }
        const id = this.nextId++;
        const timer = setTimeout(() => {
          if (this.pending.delete(id)) reject(new Error(`no reply to "${op}" within 30 s`));
        }, REPLY_TIMEOUT_MS);
        this.pending.set(id, {resolve, reject, timer});
        this.socket.send(JSON.stringify(Object.assign({id, op}, members || {})));
      });
    }

    failPending(why) {
      for (const waiting of this.pending.values()) {
        clearTimeout(waiting.timer);
        waiting.reject(new Error(why));
      }
      this.pending.clear();
    }
  }

  function consoleUrl() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const token = new URLSearchParams(location.search).get('token');
    const query = token !== null ? `?token=${encodeURIComponent(token)}` : '';
    return `${scheme}://${location.host}/ws${query}`;
  }

  const connection = new Connection(consoleUrl());

  // --- Header ------------------------------------------------------------------------------------

  const stateView = byId('connection-state');
  const stateDetail = byId('connection-detail');
  const reconnectButton = byId('reconnect');
  let countdown = null;

  connection.onState = (state, detail) => {
    stateView.textContent = state;
    stateView.dataset.state = state;
    stateDetail.textContent = detail;
    reconnectButton.hidden = state !== 'disconnected';
    clearInterval(countdown);
    countdown = null;
    if (state === 'disconnected') {
      countdown = setInterval(() => {
        stateDetail.textContent = connection.retryText();
      }, 1000);
    }
  };
  reconnectButton.addEventListener('click', () => connection.reconnectNow());

  function showHello(hello) {
    if (hello.protocol !== 1) {
      stateDetail.textContent = `the process speaks protocol ${hello.protocol}, this page 1`;
    }
    byId('process-pid').textContent = hello.pid !== undefined ? String(hello.pid) : '–';
    byId('process-library').textContent =
      hello.library !== undefined ? String(hello.library) : '–';
    byId('process-embedded').textContent = hello.embedded === true ? 'embedded'
      : hello.embedded === false ? 'reaches other processes' : '–';
    // Only a process that reaches others has any to show.
    live.others = hello.embedded === false;
    byId('processes').hidden = !live.others;
    document.title = hello.pid !== undefined ? `Tarn console – pid ${hello.pid}` : 'Tarn console';
  }

  // --- Pools, nodes, live instances --------------------------------------------------------------

  const live = {rendered: {}, inFlight: false, pools: [], others: false};

  function placeholderRow(tbody, columns, text) {
    tbody.append(el('tr', {class: 'placeholder'}, el('td', {colspan: columns}, text)));
  }

  // Rebuilds a table body from rows, unless the data did not change since the last time.
  function renderRows(table, key, items, columns, empty, row) {
    const signature = JSON.stringify(items);
    if (live.rendered[key] === signature) return;
    live.rendered[key] = signature;
    const tbody = byId(table).tBodies[0];
    clear(tbody);
    if (!items.length) placeholderRow(tbody, columns, empty);
    // A row maker may give several rows for one item.
    for (const item of items) tbody.append(...[row(item)].flat());
  }

  function cell(text, cls) {
    const shown = text === undefined || text === null || text === '' ? '–' : String(text);
    return el('td', {class: cls}, shown);
  }

  function renderPools(pools) {
    live.pools = pools;
    renderRows('pools', 'pools', pools, 4, 'no pool', (pool) => {
      const nodes = Array.isArray(pool.nodes) ? pool.nodes : [];
      const queued = nodes.reduce((sum, node) => sum + countOf(node.queued), 0);
      const instances = nodes.reduce((sum, node) => sum + countOf(node.instances), 0);
      return el('tr', {}, cell(pool.name), cell(nodes.length, 'num'), cell(queued, 'num'),
        cell(instances, 'num'));
    });
    refreshPoolChoices();
  }

  function renderNodes(nodes) {
    renderRows('nodes', 'nodes', nodes, 6, 'no node', (node) =>
      el('tr', {}, cell(node.name), cell(node.id, 'mono'), cell(node.pool), cell(node.status),
        cell(countOf(node.queued), 'num'), cell(countOf(node.instances), 'num')));
  }

  // The other processes, each a heading row (who it is, or why it did not answer) over its nodes.
  function renderProcesses(processes) {
    renderRows('processes', 'processes', processes, 5, 'no other process', (process) => {
      const nodes = Array.isArray(process.nodes) ? process.nodes : [];
      const detail = process.answered === true
        ? [`host ${process.host || '?'}`, `pid ${process.pid !== undefined ? process.pid : '?'}`,
          `kernel ${process.kernel || '?'}`, `library ${process.version || '?'}`,
          `started ${process.started || '?'}`].join(' · ') +
          (process.incomplete === true ? ' · answer cut' : '')
        : `did not answer: ${process.reason || 'no reason given'}`;
      const rows = [el('tr', {class: 'process'}, el('th', {colspan: 5, scope: 'colgroup'},
        `process ${process.process || '?'} `, el('span', {class: 'detail'}, detail)))];
      for (const node of nodes) {
        rows.push(el('tr', {}, cell(node.name), cell(node.id, 'mono'), cell(node.pool),
          cell(countOf(node.queued), 'num'), cell(countOf(node.instances), 'num')));
      }
      return rows;
    });
  }

  async function refreshProcesses() {
    try {
      const reply = await connection.request('processes');
      renderProcesses(Array.isArray(reply.processes) ? reply.processes : []);
    } catch (error) {
      if (connection.state === 'connected') showError(byId('pools-error'), error.message);
    }
  }

  function renderInstances(instances) {
    renderRows('instances', 'instances', instances, 4, 'no live instance', (instance) => {
      const version = instance.version !== undefined ? ` v${instance.version}` : '';
      return el('tr', {}, cell(`${instance.command || '?'}${version}`), cell(instance.pool),
        cell(instance.node, 'mono'), cell(instance.guid, 'mono'));
    });
  }

  async function refreshLive() {
    if (live.inFlight || connection.state !== 'connected') return;
    live.inFlight = true;
    try {
      const [pools, nodes, instances] = await Promise.all([
        connection.request('pools'), connection.request('nodes'), connection.request('instances')]);
      renderPools(Array.isArray(pools.pools) ? pools.pools : []);
      renderNodes(Array.isArray(nodes.nodes) ? nodes.nodes : []);
      renderInstances(Array.isArray(instances.instances) ? instances.instances : []);
      showError(byId('pools-error'), '');
      // Apart: the others may take their time, and the local view does not wait for them.
      if (live.others) refreshProcesses();
    } catch (error) {
      if (connection.state === 'connected') showError(byId('pools-error'), error.message);
    } finally {
      live.inFlight = false;
    }
  }

  byId('refresh').addEventListener('click', () => refreshLive());
  setInterval(() => {
    if (byId('auto-refresh').checked && !document.hidden) refreshLive();
  }, REFRESH_MS);

  // --- Statistics: what the serving nodes of every process counted ---------------------------------

  const STATISTICS_MS = 1500;
  const CHART_MS = 60000;  // the chart's width in time
  const stats = {inFlight: false, shown: false, previous: null, series: []};

  function statisticsKey(row) {
    return JSON.stringify([row.pool, row.command, row.version]);
  }

  function secondsText(seconds) {
    if (typeof seconds !== 'number' || !(seconds > 0)) return '–';
    if (seconds < 0.001) return `${Math.round(seconds * 1e6)} µs`;
    if (seconds < 1) return `${(seconds * 1000).toFixed(1)} ms`;
    return `${seconds.toFixed(2)} s`;
  }

  // The sample of a reply: its time, the processes that answered, and each command's calls
  // started per process.
  function sampleOf(reply) {
    const answered = new Set();
    for (const process of reply.processes) {
      if (process.answered === true) answered.add(process.process);
    }
    const started = new Map();
    for (const row of reply.commands) started.set(statisticsKey(row), row.processes || {});
    return {time: reply.time, answered, started};
  }

  // Calls per second of a command since the previous sample, counting only the processes that
  // answered both times: a process that misses a survey, or comes back, neither drops nor lifts
  // the rate. Null without a previous sample.
  function rateOf(key, sample, previous) {
    if (!previous || !(sample.time > previous.time)) return null;
    const now = sample.started.get(key) || {};
    const before = previous.started.get(key) || {};
    let calls = 0;
    for (const [process, count] of Object.entries(now)) {
      if (!previous.answered.has(process)) continue;
      calls += Math.max(0, count - (before[process] || 0));
    }
    return calls / ((sample.time - previous.time) / 1000);
  }

  function renderStatisticsChart() {
    const svg = byId('statistics-chart');
    const ns = 'http://www.w3.org/2000/svg';
    const svgEl = (tag, attributes) => {
      const node = document.createElementNS(ns, tag);
      for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
      return node;
    };
    clear(svg);
    const width = 600;
    const height = 120;
    const series = stats.series;
    const end = series.length ? series[series.length - 1].time : Date.now();
    const peak = series.reduce((max, point) => Math.max(max, point.rate), 0);
    const top = peak > 0 ? peak * 1.15 : 1;
    for (const fraction of [0.25, 0.5, 0.75]) {
      svg.append(svgEl('line', {class: 'chart-grid', x1: 0, x2: width, y1: height * fraction,
        y2: height * fraction}));
    }
    if (series.length >= 2) {
      const points = series.map((point) => {
        const x = width - ((end - point.time) / CHART_MS) * width;
        const y = height - (point.rate / top) * height;
        return `${x.toFixed(1)},${y.toFixed(1)}`;
      });
      const first = points[0].split(',')[0];
      svg.append(svgEl('polygon', {class: 'chart-area',
        points: `${first},${height} ${points.join(' ')} ${width},${height}`}));
      svg.append(svgEl('polyline', {class: 'chart-line', points: points.join(' ')}));
    }
    const last = series.length ? series[series.length - 1].rate : 0;
    byId('statistics-chart-legend').textContent =
      `calls per second, all commands, last minute · now ${last.toFixed(1)} · peak ${peak.toFixed(1)}`;
  }

  function renderStatistics(reply) {
    const sample = sampleOf(reply);
    const previous = stats.previous;
    if (previous && sample.time === previous.time) return;  // the same survey, shared
    let total = previous && sample.time > previous.time ? 0 : null;
    const rows = reply.commands.map((row) => {
      const rate = rateOf(statisticsKey(row), sample, previous);
      if (rate !== null && total !== null) total += rate;
      return Object.assign({rate}, row);
    });
    stats.previous = sample;
    if (total !== null) {
      stats.series.push({time: sample.time, rate: total});
      while (stats.series.length && stats.series[0].time < sample.time - CHART_MS) {
        stats.series.shift();
      }
    }
    renderRows('statistics', 'statistics', rows, 9, 'no call served yet', (row) => {
      const name = row.command === '' ? '(unknown commands)' : row.command;
      const errors = typeof row.errors === 'number' ? row.errors : 0;
      return el('tr', {dataset: {pool: row.pool, command: row.command, version: row.version}},
        cell(row.pool), cell(name), cell(row.version || '–', 'num'), cell(row.nodes, 'num'),
        cell(row.rate === null ? '–' : row.rate.toFixed(1), 'num rate'),
        cell(row.started, 'num calls'), cell(errors, errors > 0 ? 'num errors bad' : 'num errors'),
        cell(row.inFlight, 'num'), cell(secondsText(row.p99), 'num p99'));
    });
    renderStatisticsChart();
    const others = reply.processes.filter((process) => process.self !== true);
    const mute = others.filter((process) => process.answered !== true);
    byId('statistics-processes').textContent = !others.length ? 'this process only'
      : `this process and ${others.length - mute.length} of ${others.length} other ` +
        `process${others.length === 1 ? '' : 'es'}` +
        mute.map((process) => ` · process ${process.process || '?'} did not answer: ` +
          `${process.reason || 'no reason given'}`).join('');
    byId('statistics-time').textContent = `as of ${clockText(sample.time)}`;
  }

  async function refreshStatistics() {
    if (stats.inFlight || connection.state !== 'connected') return;
    stats.inFlight = true;
    try {
      const reply = await connection.request('statistics');
      if (!Array.isArray(reply.processes) || !Array.isArray(reply.commands)) {
        throw new Error('the statistics came without processes or commands');
      }
      renderStatistics(reply);
      showError(byId('statistics-error'), '');
    } catch (error) {
      if (connection.state === 'connected') showError(byId('statistics-error'), error.message);
    } finally {
      stats.inFlight = false;
    }
  }

  // Polled only while the view is on screen and the box is checked.
  if ('IntersectionObserver' in window) {
    new IntersectionObserver((entries) => {
      const wasShown = stats.shown;
      stats.shown = entries[entries.length - 1].isIntersecting;
      if (stats.shown && !wasShown) refreshStatistics();
    }).observe(byId('statistics-panel'));
  } else {
    stats.shown = true;
  }
  setInterval(() => {
    if (stats.shown && byId('statistics-live').checked && !document.hidden) refreshStatistics();
  }, STATISTICS_MS);

  // --- Declarations: how phases, blocks and types read -------------------------------------------

  const BUILT_IN_NUMBERS = new Set(['int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64',
    'uint64', 'float', 'double']);

  // Object type name -> its property list (an object), from the "types" listing.
  const typeDefinitions = new Map();

  // A property's declaration in a block: "double", or {"type", "defaultValue", "desc"}.
  function propertyOf(declaration) {
    if (typeof declaration === 'string') return {type: declaration, optional: false};
    if (declaration && typeof declaration === 'object' &&
        typeof declaration.mandatory === 'boolean') {
      // A property of a resolved block, as the serving side's declarations read it.
      return {
        type: typeof declaration.type === 'string' ? declaration.type : '?',
        optional: !declaration.mandatory,
        defaultValue: declaration.default,
        desc: '',
      };
    }
    if (declaration && typeof declaration === 'object') {
      return {
        type: typeof declaration.type === 'string' ? declaration.type : '?',
        optional: Object.prototype.hasOwnProperty.call(declaration, 'defaultValue'),
        defaultValue: declaration.defaultValue,
        desc: typeof declaration.desc === 'string' ? declaration.desc : '',
      };
    }
    return {type: '?', optional: false};
  }

  // A phase member of a command record: "none", "noCheck", "" or the phase object as JSON text.
  function parsePhase(value) {
    if (value === undefined || value === null || value === '') return {kind: 'undeclared'};
    if (value === 'none') return {kind: 'none'};
    if (value === 'noCheck') return {kind: 'noCheck'};
    let phase = value;
    if (typeof value === 'string') {
      try {
        phase = JSON.parse(value);
      } catch (error) {
        return {kind: 'text', text: value};
      }
    }
    if (!phase || typeof phase !== 'object' || Array.isArray(phase)) {
      return {kind: 'text', text: String(value)};
    }
    return {kind: 'declared', in: phase.in, answers: phase.answers};
  }

  // A one-line summary of a block: "{from, to}", "none", "Point", "Main/Parameters/Survey.json".
  function blockSummary(block) {
    if (block === undefined) return '?';
    if (typeof block === 'string') return block === 'noCheck' ? 'not checked' : block;
    if (block && typeof block === 'object') return `{${Object.keys(block).join(', ')}}`;
    return String(block);
  }

  function phaseSummary(value) {
    const phase = parsePhase(value);
    switch (phase.kind) {
      case 'undeclared': return 'not declared';
      case 'none': return 'none';
      case 'noCheck': return 'not checked';
      case 'text': return phase.text;
      default: return `${blockSummary(phase.in)} → ${blockSummary(phase.answers)}`;
    }
  }

  // A block as a list of properties: name, type, default, description.
  function blockView(block) {
    if (block === undefined) return el('span', {class: 'phase-plain'}, 'not declared');
    if (typeof block === 'string') {
      if (block === 'none') return el('span', {class: 'phase-plain'}, 'none');
      if (block === 'noCheck') return el('span', {class: 'phase-plain'}, 'not checked');
      const what = typeDefinitions.has(block) ? 'the properties of ' : 'parameter file ';
      return el('span', {}, what, el('span', {class: 'decl-type'}, block));
    }
    if (!block || typeof block !== 'object' || Array.isArray(block)) {
      return el('span', {class: 'phase-plain'}, JSON.stringify(block));
    }
    const names = Object.keys(block);
    if (!names.length) return el('span', {class: 'phase-plain'}, 'no property');
    return el('span', {}, names.map((name, index) => {
      const property = propertyOf(block[name]);
      return el('span', {title: property.desc || null},
        index ? ', ' : '',
        el('span', {class: 'decl-prop'}, name), ' ',
        el('span', {class: 'decl-type'}, property.type),
        property.optional
          ? el('span', {class: 'decl-optional'}, ` = ${JSON.stringify(property.defaultValue)}`)
          : null);
    }));
  }

  function phaseView(value) {
    const phase = parsePhase(value);
    switch (phase.kind) {
      case 'undeclared': return el('span', {class: 'phase-plain'}, 'not declared');
      case 'none': return el('span', {class: 'phase-plain'}, 'none');
      case 'noCheck': return el('span', {class: 'phase-plain'}, 'not checked');
      case 'text': return el('code', {}, phase.text);
      default:
        return el('ul', {class: 'phase'},
          el('li', {}, el('span', {class: 'way'}, 'in: '), blockView(phase.in)),
          el('li', {}, el('span', {class: 'way'}, 'answers: '), blockView(phase.answers)));
    }
  }

  // An example value of a declared type, to pre-fill the call form.
  function exampleOf(type, depth) {
    if (typeof type !== 'string') return null;
    if (type.endsWith('[]')) return [];
    if (BUILT_IN_NUMBERS.has(type)) return 0;
    if (type === 'bool') return false;
    if (type === 'string' || type === 'buffer') return '';
    if (type === 'Parameters') return {};
    const definition = typeDefinitions.get(type);
    if (definition && depth < 4) return exampleOfBlock(definition, depth + 1);
    return {};
  }

  function exampleOfBlock(block, depth) {
    if (typeof block === 'string') {
      return typeDefinitions.has(block) ? exampleOf(block, depth) : {};
    }
    const example = {};
    if (!block || typeof block !== 'object') return example;
    for (const [name, declaration] of Object.entries(block)) {
      const property = propertyOf(declaration);
      example[name] = property.optional ? property.defaultValue : exampleOf(property.type, depth);
    }
    return example;
  }

  // The "resolved" member of a record (the blocks as the serving side resolved them), or null.
  function resolvedOf(record) {
    if (typeof record.resolved !== 'string' || record.resolved === '') return null;
    try {
      const resolved = JSON.parse(record.resolved);
      return resolved && typeof resolved === 'object' ? resolved : null;
    } catch (error) {
      return null;
    }
  }

  // --- Commands and types ------------------------------------------------------------------------

  // "pool/name" -> {pool, name, records (highest version first)}
  const commandIndex = new Map();

  function commandKey(pool, name) {
    return `${pool}/${name}`;
  }

  function renderCommands(records, errors) {
    commandIndex.clear();
    for (const record of records) {
      const key = commandKey(record.pool, record.name);
      if (!commandIndex.has(key)) {
        commandIndex.set(key, {pool: record.pool, name: record.name, records: []});
      }
      commandIndex.get(key).records.push(record);
    }
    for (const entry of commandIndex.values()) {
      entry.records.sort((a, b) => Number(b.version) - Number(a.version));
    }

    const tbody = byId('commands').tBodies[0];
    clear(tbody);
    if (!records.length) placeholderRow(tbody, 6, 'no command deployed');
    for (const record of records) {
      const desc = record.desc || record.description || '';
      tbody.append(el('tr', {},
        cell(record.pool),
        el('td', {}, el('strong', {}, record.name || '?'), ` v${record.version}`,
          desc ? el('div', {class: 'description'}, desc) : null),
        cell(record.library),
        el('td', {}, phaseView(record.onBeginParameters)),
        el('td', {}, phaseView(record.onCommandParameters)),
        el('td', {}, phaseView(record.onEndParameters))));
    }
    byId('commands-errors').textContent = errors && errors.trim() ? errors : 'none';
    refreshCommandChoices();
    refreshPoolChoices();
  }

  function renderTypes(records, errors) {
    typeDefinitions.clear();
    const tbody = byId('types').tBodies[0];
    clear(tbody);
    if (!records.length) placeholderRow(tbody, 4, 'no type deployed');
    for (const record of records) {
      let definition = record.definition;
      if (typeof definition === 'string') {
        try {
          definition = JSON.parse(definition);
        } catch (error) {
          // Shown as it came.
        }
      }
      // Examples follow the type's properties as resolved where the record has them.
      const resolved = resolvedOf(record);
      if (resolved || (definition && typeof definition === 'object')) {
        typeDefinitions.set(record.name, resolved || definition);
      }
      const desc = record.desc || record.description || '';
      tbody.append(el('tr', {},
        el('td', {}, el('strong', {}, record.name || '?'),
          desc ? el('div', {class: 'description'}, desc) : null),
        cell(record.category), cell(record.library),
        el('td', {}, typeof definition === 'object' ? blockView(definition) : String(definition))));
    }
    const errorsView = byId('types-errors');
    errorsView.textContent = errors || '';
    errorsView.hidden = !(errors && errors.trim());
    // Examples use the definitions: the current command may now have a better one.
    updateDeclared();
  }

  async function refreshDeclarations() {
    const commands = connection.request('commands').then((reply) => {
      renderCommands(Array.isArray(reply.commands) ? reply.commands : [],
        typeof reply.errors === 'string' ? reply.errors : '');
      showError(byId('commands-error'), '');
    }, (error) => showError(byId('commands-error'), `commands: ${error.message}`));
    const types = connection.request('types').then((reply) => {
      renderTypes(Array.isArray(reply.types) ? reply.types : [],
        typeof reply.errors === 'string' ? reply.errors : '');
      showError(byId('types-error'), '');
    }, (error) => showError(byId('types-error'), `types: ${error.message}`));
    await Promise.all([commands, types]);
  }

  byId('commands-refresh').addEventListener('click', () => refreshDeclarations());

  // --- The call form -----------------------------------------------------------------------------

  const form = {
    pool: byId('call-pool'),
    command: byId('call-command'),
    commandName: byId('call-command-name'),
    commandNameRow: byId('call-command-name-row'),
    version: byId('call-version'),
    timeout: byId('call-timeout'),
    begin: byId('call-begin'),
    sends: byId('call-sends'),
    end: byId('call-end'),
    endNow: byId('call-end-now'),
    submit: byId('call-submit'),
    error: byId('call-error'),
    declared: byId('call-declared'),
  };
  let prefilledBegin = form.begin.value;

  // Fills a select with values, keeping the current choice (added when it is not among them).
  function fillSelect(select, values) {
    const current = select.value;
    const wanted = Array.from(new Set(values.filter((v) => typeof v === 'string' && v !== '')));
    if (current && !wanted.includes(current)) wanted.push(current);
    wanted.sort();
    const have = Array.from(select.options).map((option) => option.value);
    if (JSON.stringify(have) === JSON.stringify(wanted)) return;
    clear(select);
    for (const value of wanted) select.append(el('option', {value}, value));
    if (current) select.value = current;
  }

  function refreshPoolChoices() {
    const names = live.pools.map((pool) => pool.name);
    for (const entry of commandIndex.values()) names.push(entry.pool);
    fillSelect(form.pool, names);
    fillSelect(byId('subscribe-pool'), names);
  }

  // The listed commands by pool, then "another command" for one that is not listed (an
  // in-process registration). The first time, the first listed command is chosen.
  function refreshCommandChoices() {
    const current = form.command.value;
    const first = form.command.options.length <= 1;
    clear(form.command);
    const pools = new Map();
    for (const entry of commandIndex.values()) {
      if (!pools.has(entry.pool)) pools.set(entry.pool, []);
      pools.get(entry.pool).push(entry);
    }
    for (const pool of Array.from(pools.keys()).sort()) {
      const group = el('optgroup', {label: pool});
      const entries = pools.get(pool).sort((a, b) => String(a.name).localeCompare(String(b.name)));
      for (const entry of entries) {
        group.append(el('option', {value: commandKey(entry.pool, entry.name),
          dataset: {pool: entry.pool, name: entry.name}}, entry.name));
      }
      form.command.append(group);
    }
    form.command.append(el('option', {value: ''}, '(another command: type its name)'));
    if (commandIndex.has(current)) {
      form.command.value = current;
    } else if (first && commandIndex.size) {
      form.command.selectedIndex = 0;
      form.command.dispatchEvent(new Event('change'));
      return;
    } else {
      form.command.value = '';
    }
    form.commandNameRow.hidden = form.command.value !== '';
  }

  function chosenCommand() {
    return commandIndex.get(form.command.value) || null;
  }

  // The record of the chosen command at the version in the form (the highest when empty).
  function chosenRecord() {
    const entry = chosenCommand();
    if (!entry) return null;
    const version = Number(form.version.value);
    return entry.records.find((record) => Number(record.version) === version) || entry.records[0];
  }

  // Shows the chosen command's declared phases, and writes an example begin where the begin box
  // holds nothing of the user's yet (empty, "{}", or the last example).
  function updateDeclared() {
    const record = chosenRecord();
    if (!record) {
      form.declared.textContent = '';
      return;
    }
    form.declared.textContent =
      `begin: ${phaseSummary(record.onBeginParameters)} · ` +
      `send: ${phaseSummary(record.onCommandParameters)} · ` +
      `end: ${phaseSummary(record.onEndParameters)}`;
    const text = form.begin.value.trim();
    if (text !== '' && text !== '{}' && form.begin.value !== prefilledBegin) return;
    // Nor is the box rewritten under a user at work in it (a listing may come meanwhile).
    if (document.activeElement === form.begin) return;
    const phase = parsePhase(record.onBeginParameters);
    const resolved = resolvedOf(record);
    const resolvedIn = resolved && resolved.onBeginParameters && resolved.onBeginParameters.in;
    const example = resolvedIn ? exampleOfBlock(resolvedIn, 0)
      : phase.kind === 'declared' && phase.in !== 'none' && phase.in !== 'noCheck'
        ? exampleOfBlock(phase.in, 0) : {};
    // Written only when it changes: the listings come again now and then, and writing the same
    // text again would drop what the user has selected in the box.
    const written = JSON.stringify(example);
    if (form.begin.value !== written) form.begin.value = written;
    prefilledBegin = form.begin.value;
  }

  form.command.addEventListener('change', () => {
    const entry = chosenCommand();
    form.commandNameRow.hidden = entry !== null;
    if (!entry) {
      form.declared.textContent = '';
      return;
    }
    if (!Array.from(form.pool.options).some((option) => option.value === entry.pool)) {
      form.pool.append(el('option', {value: entry.pool}, entry.pool));
    }
    form.pool.value = entry.pool;
    form.version.value = entry.records.length ? String(entry.records[0].version) : '';
    updateDeclared();
  });
  form.version.addEventListener('change', () => updateDeclared());

  function renumberSends() {
    Array.from(form.sends.children).forEach((item, index) => {
      const area = item.querySelector('textarea');
      area.setAttribute('aria-label', `Send ${index + 1} parameters (JSON object)`);
    });
  }

  function addSend(text) {
    const area = el('textarea', {class: 'call-send', rows: 2, spellcheck: 'false'});
    area.value = text === undefined ? '{}' : text;
    const item = el('li', {}, el('div', {class: 'send-item'}, area,
      el('button', {type: 'button', class: 'small', onclick: () => {
        item.remove();
        renumberSends();
      }}, 'Remove')));
    form.sends.append(item);
    renumberSends();
    area.focus();
  }

  byId('call-add-send').addEventListener('click', () => addSend());

  // The JSON object written in a box, or an error naming the box.
  function readObject(area, what) {
    area.removeAttribute('aria-invalid');
    const text = area.value.trim();
    if (text === '') return {value: {}};
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      area.setAttribute('aria-invalid', 'true');
      return {error: `${what}: not JSON: ${error.message}`, area};
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) {
      area.setAttribute('aria-invalid', 'true');
      return {error: `${what}: must be a JSON object ({...})`, area};
    }
    return {value};
  }

  function formError(text, focus) {
    showError(form.error, text);
    if (text && focus) focus.focus();
  }

  // Reads the form into the members of a "call" request, or says what is wrong.
  function readCall() {
    const entry = chosenCommand();
    const command = entry ? entry.name : form.commandName.value.trim();
    if (!command) return {error: 'Choose a command, or type its name.', focus: form.command};
    const pool = form.pool.value;
    if (!pool) return {error: 'Choose a pool.', focus: form.pool};
    const request = {pool, command};
    const versionText = form.version.value.trim();
    if (versionText !== '') {
      const version = Number(versionText);
      if (!Number.isInteger(version) || version < 1) {
        return {error: 'The version is a whole number from 1 (empty: the highest deployed).',
          focus: form.version};
      }
      request.version = version;
    }
    const timeoutText = form.timeout.value.trim();
    if (timeoutText !== '') {
      const timeout = Number(timeoutText);
      if (!(timeout > 0)) {
        return {error: 'The timeout is a number of seconds above 0.', focus: form.timeout};
      }
      request.timeout = timeout;
    }
    const begin = readObject(form.begin, 'begin');
    if (begin.error) return {error: begin.error, focus: begin.area};
    request.begin = begin.value;
    const sends = [];
    const areas = form.sends.querySelectorAll('textarea');
    for (let i = 0; i < areas.length; ++i) {
      // Named as the form numbers them, from 1, as the process names them too.
      const send = readObject(areas[i], `send[${i + 1}]`);
      if (send.error) return {error: send.error, focus: send.area};
      sends.push(send.value);
    }
    if (sends.length) request.send = sends;
    if (form.endNow.checked) {
      const end = readObject(form.end, 'end');
      if (end.error) return {error: end.error, focus: end.area};
      request.end = end.value;
    }
    return {request};
  }

  byId('call-form').addEventListener('submit', async (submit) => {
    submit.preventDefault();
    const read = readCall();
    if (read.error) {
      formError(read.error, read.focus);
      return;
    }
    // The last refusal is about the last call, not this one.
    formError('');
    form.submit.disabled = true;
    try {
      const reply = await connection.request('call', read.request);
      calls.open(reply.call, read.request, reply.version);
    } catch (error) {
      formError(`The call was refused: ${error.message}`);
    } finally {
      form.submit.disabled = false;
    }
  });

  // Ctrl+Enter (or Cmd+Enter) in any box of the form calls.
  byId('call-form').addEventListener('keydown', (key) => {
    if (key.key === 'Enter' && (key.ctrlKey || key.metaKey)) {
      key.preventDefault();
      byId('call-form').requestSubmit();
    }
  });

  form.endNow.addEventListener('change', () => {
    form.end.disabled = !form.endNow.checked;
  });

  // --- Calls and their answers -------------------------------------------------------------------
  //
  // A call's answers may in principle arrive before the reply that tells its number, so events of
  // a number not seen yet wait in `early` until the reply comes.

  const answersView = byId('answers');

  class CallView {
    constructor(number, request, version) {
      this.number = number;
      this.count = 0;
      this.open = true;
      this.status = el('span', {class: 'status'});
      this.list = el('div', {class: 'answer-list'});
      this.cancelButton = el('button', {type: 'button', class: 'small',
        onclick: () => this.cancel()}, 'Cancel');
      this.controls = null;
      this.message = el('p', {class: 'error', role: 'alert', hidden: true});
      const shownVersion = version !== undefined ? version : request.version;
      const title = `${request.pool} · ${request.command}` +
        (shownVersion !== undefined ? ` v${shownVersion}` : '');
      this.element = el('section', {class: 'call', dataset: {call: String(number), state: 'open'},
        'aria-label': `call ${number}`},
      el('div', {class: 'call-head'}, el('span', {class: 'title'}, title), this.status,
        this.cancelButton),
      this.list, this.message);
      if (request.end === undefined) this.addControls();
      this.setStatus('open');
    }

    setStatus(text) {
      this.status.textContent = `call ${this.number} · ${text}`;
    }

    // Send and end for a call left open.
    addControls() {
      const area = el('textarea', {rows: 2, spellcheck: 'false',
        'aria-label': `parameters to send or end call ${this.number} with (JSON object)`});
      area.value = '{}';
      const send = (op) => {
        const parameters = readObject(area, op);
        if (parameters.error) {
          showError(this.message, parameters.error);
          return;
        }
        connection.request(op, {call: this.number, parameters: parameters.value}).then(
          () => showError(this.message, ''),
          (error) => showError(this.message, `${op}: ${error.message}`));
      };
      this.controls = el('div', {class: 'call-controls'}, area,
        el('button', {type: 'button', class: 'small', onclick: () => send('send')}, 'Send'),
        el('button', {type: 'button', class: 'small', onclick: () => send('end')}, 'End'));
      this.element.insertBefore(this.controls, this.message);
    }

    // The call's "ended" event follows the reply and shows how it ended.
    cancel() {
      this.cancelButton.disabled = true;
      connection.request('cancel', {call: this.number}).catch((error) => {
        this.cancelButton.disabled = false;
        showError(this.message, `cancel: ${error.message}`);
      });
    }

    addAnswer(event) {
      this.count += 1;
      const domain = typeof event.domain === 'string' ? event.domain : '';
      const typed = event.typed !== undefined
        ? el('details', {}, el('summary', {}, 'typed'),
          el('code', {class: 'typed'}, jsonText(event.typed)))
        : null;
      this.list.append(el('div', {class: 'answer', dataset: {domain}},
        el('span', {class: 'domain'}, domain === '' ? 'answer' : domain),
        el('code', {class: 'value'}, jsonText(event.value)),
        typed));
      const answers = this.list.querySelectorAll(':scope > .answer');
      for (let i = 0; i + MAX_CALL_ANSWERS < answers.length; i += 1) answers[i].remove();
      this.setStatus(`open · ${plural(this.count, 'answer')}`);
    }

    // How the call ended: "ok" in the normal style, any other status in red with its reason,
    // which may come from another node and is shown as text.
    ended(event) {
      const answers = typeof event.answers === 'number' ? event.answers : this.count;
      const status = typeof event.status === 'string' && event.status !== '' ? event.status
        : 'ended';
      const phase = typeof event.phase === 'string' ? event.phase : '';
      const reason = typeof event.reason === 'string' ? event.reason : '';
      const ok = status === 'ok';
      const line = el('div', {class: ok ? 'ended' : 'ended failed', dataset: {status}},
        el('span', {class: 'outcome'}, phase ? `${status} at ${phase}` : status),
        ` · ${plural(answers, 'answer')}`,
        reason ? ' · ' : null,
        reason ? el('span', {class: 'reason'}, reason) : null);
      this.list.append(line);
      this.finish(status, ok ? 'ended' : 'failed');
    }

    lost() {
      if (!this.open) return;
      this.list.append(
        el('div', {class: 'ended failed'}, 'connection lost: the call was abandoned'));
      this.finish('abandoned', 'failed');
    }

    finish(status, state) {
      this.open = false;
      this.setStatus(status);
      this.element.dataset.state = state;
      this.cancelButton.remove();
      if (this.controls) this.controls.remove();
    }
  }

  const calls = {
    views: new Map(),
    early: new Map(),

    open(number, request, version) {
      const view = new CallView(number, request, version);
      this.views.set(number, view);
      const empty = answersView.querySelector('.empty');
      if (empty) empty.remove();
      answersView.prepend(view.element);
      while (answersView.childElementCount > MAX_CALL_GROUPS) answersView.lastElementChild.remove();
      const waiting = this.early.get(number) || [];
      this.early.delete(number);
      for (const event of waiting) this.dispatch(event);
    },

    dispatch(event) {
      const view = this.views.get(event.call);
      if (!view) {
        // Bounded: events of a call that never gets a number must not pile up.
        if (!this.early.has(event.call)) {
          if (this.early.size >= 64) return;
          this.early.set(event.call, []);
        }
        const waiting = this.early.get(event.call);
        if (waiting.length < 1000) waiting.push(event);
        return;
      }
      if (event.event === 'answer') {
        view.addAnswer(event);
      } else {
        view.ended(event);
        this.views.delete(event.call);
      }
    },

    // The session is gone, and its calls with it; numbers start over on the next session.
    lost() {
      for (const view of this.views.values()) view.lost();
      this.views.clear();
      this.early.clear();
    },
  };

  byId('answers-clear').addEventListener('click', () => {
    for (const section of Array.from(answersView.querySelectorAll('.call'))) {
      const view = calls.views.get(Number(section.dataset.call));
      if (!view || !view.open) section.remove();
    }
    if (!answersView.querySelector('.call')) {
      clear(answersView);
      answersView.append(el('p', {class: 'empty'}, 'No call yet.'));
    }
  });

  // --- Subscriptions -----------------------------------------------------------------------------

  const subscriptions = new Map(); // number -> {pool, event, item}
  const emissionsView = byId('emissions');
  const subscribeError = byId('subscribe-error');

  function subscriptionItem(subscription) {
    const label = el('span', {}, `${subscription.pool} · ${subscription.event}`);
    const item = el('li', {}, label,
      el('button', {type: 'button', class: 'small',
        'aria-label': `unsubscribe from ${subscription.event} of ${subscription.pool}`,
        onclick: () => unsubscribe(subscription)}, 'Unsubscribe'));
    subscription.item = item;
    byId('subscriptions').append(item);
  }

  async function subscribe(subscription) {
    const reply = await connection.request('subscribe',
      {pool: subscription.pool, event: subscription.event});
    subscription.number = reply.subscription;
    subscription.node = reply.node;
    subscriptions.set(reply.subscription, subscription);
    if (subscription.item) subscription.item.classList.remove('lost');
    else subscriptionItem(subscription);
  }

  async function unsubscribe(subscription) {
    if (subscriptions.get(subscription.number) === subscription) {
      try {
        await connection.request('unsubscribe', {subscription: subscription.number});
      } catch (error) {
        if (connection.state === 'connected') {
          showError(subscribeError, `unsubscribe: ${error.message}`);
          return;
        }
      }
      subscriptions.delete(subscription.number);
    }
    lostSubscriptions.delete(subscription);
    subscription.item.remove();
  }

  // Subscriptions of a closed session, made again on the next one.
  const lostSubscriptions = new Set();

  byId('subscribe-form').addEventListener('submit', async (submit) => {
    submit.preventDefault();
    const pool = byId('subscribe-pool').value;
    const event = byId('subscribe-event').value.trim();
    if (!pool || !event) {
      showError(subscribeError, 'Choose a pool and name an event.');
      return;
    }
    try {
      await subscribe({pool, event});
      showError(subscribeError, '');
    } catch (error) {
      showError(subscribeError, `The subscription was refused: ${error.message}`);
    }
  });

  function showEmission(event) {
    const subscription = subscriptions.get(event.subscription);
    const who = subscription ? `${subscription.pool} · ${event.name || subscription.event}`
      : `${event.name || 'event'}`;
    appendLine(emissionsView, el('li', {},
      el('span', {class: 'time'}, clockText()), el('span', {class: 'who'}, who),
      jsonText(event.value)));
  }

  // --- Monitor -----------------------------------------------------------------------------------

  const monitorView = byId('monitor-log');
  const monitorToggle = byId('monitor-toggle');
  const monitorFilter = byId('monitor-filter');
  const monitorError = byId('monitor-error');

  function matchesFilter(line) {
    const wanted = monitorFilter.value.trim().toLowerCase();
    return wanted === '' || line.textContent.toLowerCase().includes(wanted);
  }

  function showMonitorLine(event) {
    let line;
    if (event.event === 'error') {
      line = el('li', {class: 'error-line'}, el('span', {class: 'time'}, clockText(event.time)),
        el('span', {class: 'who'}, event.source || 'error'), String(event.message ?? ''));
    } else {
      const code = event.code !== undefined && event.code !== 0 ? `  (code ${event.code})` : '';
      line = el('li', {}, el('span', {class: 'time'}, clockText(event.time)),
        el('span', {class: 'who'}, String(event.node ?? '')), String(event.text ?? ''), code);
    }
    line.hidden = !matchesFilter(line);
    appendLine(monitorView, line);
  }

  monitorFilter.addEventListener('input', () => {
    for (const line of monitorView.children) line.hidden = !matchesFilter(line);
  });
  byId('monitor-clear').addEventListener('click', () => clear(monitorView));

  async function setMonitor(on) {
    try {
      await connection.request('monitor', {on});
      showError(monitorError, '');
    } catch (error) {
      monitorToggle.checked = !on;
      showError(monitorError, `monitor: ${error.message}`);
    }
  }
  monitorToggle.addEventListener('change', () => setMonitor(monitorToggle.checked));

  // --- Sessions ----------------------------------------------------------------------------------

  connection.onEvent = (event) => {
    switch (event.event) {
      case 'hello': showHello(event); break;
      case 'answer':
      case 'ended': calls.dispatch(event); break;
      case 'emission': showEmission(event); break;
      case 'monitor':
      case 'error': showMonitorLine(event); break;
      default: break;
    }
  };

  connection.onOpen = () => {
    live.rendered = {};
    stats.previous = null;
    refreshLive();
    if (stats.shown) refreshStatistics();
    refreshDeclarations();
    if (monitorToggle.checked) setMonitor(true);
    for (const subscription of Array.from(lostSubscriptions)) {
      lostSubscriptions.delete(subscription);
      subscribe(subscription).catch((error) => {
        lostSubscriptions.add(subscription);
        showError(subscribeError,
          `${subscription.pool} · ${subscription.event}: ${error.message}`);
      });
    }
  };

  connection.onClose = () => {
    calls.lost();
    for (const subscription of subscriptions.values()) {
      subscription.item.classList.add('lost');
      lostSubscriptions.add(subscription);
    }
    subscriptions.clear();
  };

  if (!location.host) {
    connection.setState('disconnected', 'open this page from the address the process prints');
  } else {
    connection.connect();
  }
})();
