// A stand-in for the plug-in behind the page, injected before the page's own scripts.
// It speaks the framework's web-view protocol to the real front-end library: messages from the
// page arrive through window.__JUCE__.postMessage as JSON text {eventId, payload}; answers go back
// through window.__JUCE__.backend.emitByBackend(eventId, jsonText), always asynchronously, as the
// real web view delivers them. Relays and parameter attachments behave as the framework's do
// (ranges and choice lists when the page asks, then values, echoes, gestures); the relayed
// parameters' defaults wait in the initialisation data, as the editor puts them there; native
// functions answer like the editor's; tick() does what the editor's 50 ms timer does: it sends
// the page an event for each thing that changed since the last tick, and nothing else. Everything the page sends is recorded in window.__fake, and
// every event sent to it in window.__fake.events.
//
// Expects window.__kvFakeConfig = { params, functions, latency, relayLatency, hold, state, values }
// (relayLatency: the relays' first answers come that late, the rest after latency) and the
// framework's low-level integration script to have created window.__JUCE__.backend.
(function () {
  "use strict";
  const cfg = window.__kvFakeConfig;
  const J = window.__JUCE__;

  const relays = { slider: [], combo: [], toggle: [] };
  for (const p of cfg.params) if (p.relay) relays[p.relay].push(p.id);
  J.initialisationData.__juce__platform = ["linux"];
  J.initialisationData.__juce__functions = cfg.functions.slice();
  J.initialisationData.__juce__sliders = relays.slider;
  J.initialisationData.__juce__comboBoxes = relays.combo;
  J.initialisationData.__juce__toggles = relays.toggle;
  J.initialisationData.__juce__registeredGlobalEventIds = [];
  // The editor hands the page every relayed parameter's plain default once, before it loads.
  J.initialisationData.parameterDefaults = [Object.fromEntries(cfg.params.filter((p) => p.relay).map((p) => [p.id, p.def]))];

  const F = {
    calls: [],        // native calls: {name, params, seq}
    answers: [],      // {name, result}
    paramLog: [],     // {id, what: begin|end|set, source: page|host, norm, gestureOpen}
    relayLog: [],     // raw relay events from the page
    errors: [],       // protocol faults found while the page talked to us
    cspViolations: [],
    events: [],       // {name, payload} the editor's timer sent
    touched: {},
    inFlight: 0,
    seq: 0
  };
  window.__fake = F;

  document.addEventListener("securitypolicyviolation", (e) => {
    F.cspViolations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });

  // ------------------------------------------------------------------ parameters
  const params = {};
  for (const p of cfg.params) params[p.id] = Object.assign({}, p, { plain: p.def });
  for (const [id, plain] of Object.entries(cfg.values || {})) params[id].plain = plain;

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const approx = (a, b) => Math.abs(a - b) <= 1.2e-7 * Math.max(Math.abs(a), Math.abs(b)) || Math.abs(a - b) < 1e-30;

  function snap(p, x) {
    if (p.kind === "choice") return Math.round(clamp(x, 0, p.choices.length - 1));
    if (p.kind === "bool") return x >= 0.5 ? 1 : 0;
    if (p.interval > 0) x = p.start + p.interval * Math.floor((x - p.start) / p.interval + 0.5);
    return x <= p.start ? p.start : x >= p.end ? p.end : x;
  }
  function fromNorm(p, v) {
    v = clamp(v, 0, 1);
    if (p.kind === "choice") return Math.round(v * (p.choices.length - 1));
    if (p.kind === "bool") return v >= 0.5 ? 1 : 0;
    if (p.skew !== 1 && v > 0) v = Math.exp(Math.log(v) / p.skew);
    return Math.fround(snap(p, p.start + (p.end - p.start) * v));
  }
  function toNorm(p, x) {
    x = snap(p, x);
    if (p.kind === "choice") return Math.fround(x / (p.choices.length - 1));
    if (p.kind === "bool") return x;
    const proportion = clamp((x - p.start) / (p.end - p.start), 0, 1);
    return Math.fround(p.skew === 1 ? proportion : Math.pow(proportion, p.skew));
  }

  // What the page's state objects are told (the attachment's setValue).
  function relayPayload(p) {
    if (p.relay === "slider") return { eventType: "valueChanged", value: Math.fround(p.plain) };
    if (p.relay === "combo") return { eventType: "valueChanged", value: toNorm(p, p.plain) };
    return { eventType: "valueChanged", value: p.plain >= 0.5 };
  }
  const relayEventId = (p) => ({ slider: "__juce__slider", combo: "__juce__comboBox", toggle: "__juce__toggle" })[p.relay] + p.id;

  // AudioProcessorParameter::setValueNotifyingHost followed by the attachment's echo to the page.
  function setNormalised(p, norm, source) {
    p.plain = fromNorm(p, norm);
    if (p.relay === "slider") sliderRelayValue[p.id] = Math.fround(p.plain);
    F.paramLog.push({ id: p.id, what: "set", source, norm: toNorm(p, p.plain), gestureOpen: (F.touched[p.id] || 0) > 0 });
    if (p.relay) emit(relayEventId(p), relayPayload(p));
    if (p.id === "tuningMode") S.engineMode = p.plain;
    // The processor keeps the two glissando switches mutually exclusive.
    const other = { freeToggle: "scaleToggle", scaleToggle: "freeToggle" }[p.id];
    if (other && p.plain === 1 && params[other].plain === 1) setNormalised(params[other], 0, "host");
  }
  function begin(p, source) {
    if ((F.touched[p.id] || 0) > 0) F.errors.push("nested gesture on " + p.id);
    F.touched[p.id] = (F.touched[p.id] || 0) + 1;
    F.paramLog.push({ id: p.id, what: "begin", source });
  }
  function end(p, source) {
    if (!(F.touched[p.id] > 0)) F.errors.push("gesture end without begin on " + p.id);
    else F.touched[p.id] -= 1;
    F.paramLog.push({ id: p.id, what: "end", source });
  }

  const sliderRelayValue = {};
  for (const p of Object.values(params)) if (p.relay === "slider") sliderRelayValue[p.id] = Math.fround(p.plain);

  function handleRelayEvent(kind, id, event) {
    const p = params[id];
    F.relayLog.push({ kind, id, event });
    if (!p || !p.relay) { F.errors.push("event for unknown relay " + kind + id); return; }
    const type = event && event.eventType;

    if (type === "requestInitialUpdate") {
      const props = { eventType: "propertiesChanged", name: id, parameterIndex: cfg.params.indexOf(cfg.params.find((q) => q.id === id)) };
      if (kind === "slider") Object.assign(props, {
        start: p.start, end: p.end, skew: p.skew, label: "", interval: p.interval,
        numSteps: p.interval > 0 ? Math.floor((p.end - p.start) / p.interval) + 1 : 0x7fffffff
      });
      if (kind === "combo") props.choices = p.choices.slice();
      emit(relayEventId(p), props, cfg.relayLatency);
      emit(relayEventId(p), relayPayload(p), cfg.relayLatency);
      return;
    }
    if (kind === "slider") {
      if (type === "sliderDragStarted") return begin(p, "page");
      if (type === "sliderDragEnded") return end(p, "page");
      if (type === "valueChanged") {
        const previous = sliderRelayValue[id];
        sliderRelayValue[id] = event.value;
        if (previous !== undefined && approx(previous, event.value)) return;
        const norm = toNorm(p, event.value);
        if (!approx(toNorm(p, p.plain), norm)) setNormalised(p, norm, "page");
        return;
      }
    } else if (type === "valueChanged") {
      const plain = kind === "combo" ? fromNorm(p, Number(event.value)) : (event.value ? 1 : 0);
      const norm = toNorm(p, plain);
      if (!approx(toNorm(p, p.plain), norm)) {
        begin(p, "page");
        setNormalised(p, norm, "page");
        end(p, "page");
      }
      return;
    }
    F.errors.push("unexpected relay event " + JSON.stringify(event) + " for " + kind + id);
  }

  // ------------------------------------------------------------------ plug-in state
  const edo = (n, period) => Array.from({ length: n + 1 }, (_, i) => i * period / n);
  const S = Object.assign({
    presets: ["Default", "Celestial Harp", "Glass Rain"],
    userPresets: [],
    currentPreset: "Default",
    intervals: edo(12, 1200),
    scaleName: "12-TET",
    tonic: 0,
    stretch: 1.0,
    temperament: 0,
    mask: { low: -1, high: -1 },
    tooltips: false,
    voiceCount: 0,
    library: [
      { id: "historical/young1799", name: "Young 1799", category: "Historical", description: "Thomas Young's well temperament.", pitches: [0, 93.9, 195.9, 297.8, 391.9, 499.9, 591.9, 697.9, 795.8, 893.8, 999.8, 1091.8], period: 1200 },
      { id: "ji/ptolemy", name: "Ptolemy Intense Diatonic", category: "Just Intonation", description: "5-limit major scale.", pitches: [0, 203.9, 386.3, 498.0, 702.0, 884.4, 1088.3], period: 1200 },
      { id: "edo/19", name: "19-EDO", category: "Equal Divisions", description: "19 equal steps per octave.", pitches: edo(19, 1200).slice(0, 19), period: 1200 },
      { id: "edo/31", name: "31-EDO", category: "Equal Divisions", description: "31 equal steps per octave.", pitches: edo(31, 1200).slice(0, 31), period: 1200 },
      { id: "nonoctave/bohlen-pierce", name: "Bohlen-Pierce (Equal)", category: "Non-Octave", description: "13 equal steps of the tritave.", pitches: edo(13, 1901.955).slice(0, 13), period: 1901.955 },
      { id: "world/slendro", name: "Slendro", category: "World", description: "Javanese five-note scale.", pitches: [0, 231, 474, 717, 955], period: 1200 }
    ],
    // What each file dialog answers when it closes: null is a cancel.
    dialogs: { savePreset: null, loadPreset: null, scl: null, kbm: null, saveScl: null, saveKbm: null, exportHtml: null }
  }, cfg.state || {});
  S.engineMode = params.tuningMode.plain;
  F.state = S;
  F.params = params;

  const degreeCount = () => Math.max(0, S.intervals.length - 1);
  const displayName = () => S.engineMode === 0 ? "12-TET Standard" : S.engineMode === 2 ? "MTS-ESP (Not Connected)" : S.scaleName;
  const setParam = (id, norm) => setNormalised(params[id], norm, "host");
  const toInt = (v) => {
    if (typeof v === "number") return Math.trunc(v) | 0;
    if (typeof v === "boolean") return v ? 1 : 0;
    if (typeof v === "string") return parseInt(v, 10) | 0;
    return 0;
  };
  const toDouble = (v) => typeof v === "number" ? v : typeof v === "boolean" ? Number(v) : typeof v === "string" ? (parseFloat(v) || 0) : 0;
  const list6 = (values) => "[" + values.map((x) => x.toFixed(6)).join(",") + "]";
  const noteQueue = [];
  const heldNotes = new Map();

  function installScale(intervals, name) {
    S.intervals = intervals.slice();
    S.scaleName = name;
  }

  // name -> [least argument count, failure result, handler]
  const natives = {
    getVoiceCount: [0, null, () => S.voiceCount],
    savePreset: [1, false, ([name]) => { const n = String(name); if (!n) return false; if (!S.presets.includes(n)) S.presets.push(n); if (!S.userPresets.includes(n)) S.userPresets.push(n); S.currentPreset = n; return true; }],
    loadPreset: [1, false, ([name]) => { const n = String(name); if (!S.presets.includes(n)) return false; S.currentPreset = n; return true; }],
    // With true: {name, user} for each preset (the user's own are in S.userPresets).
    getPresetList: [0, null, ([grouped]) => grouped === true ? S.presets.map((name) => ({ name, user: S.userPresets.includes(name) })) : S.presets.slice()],
    getCurrentPreset: [0, null, () => S.currentPreset],
    selectNextPreset: [0, null, () => stepPreset(1)],
    selectPreviousPreset: [0, null, () => stepPreset(-1)],
    savePresetWithDialog: [0, null, () => dialog("savePreset", (name) => { if (!S.presets.includes(name)) S.presets.push(name); if (!S.userPresets.includes(name)) S.userPresets.push(name); S.currentPreset = name; return name; })],
    loadPresetFromFile: [0, null, () => dialog("loadPreset", (name) => { S.currentPreset = name; return name; })],
    getTuningIntervals: [0, null, () => S.intervals.slice()],
    setTuningIntervals: [2, false, ([list, name]) => { if (!Array.isArray(list)) return false; installScale(list.map(toDouble), String(name)); setParam("tuningMode", 0.5); return true; }],
    getTuningName: [0, null, () => displayName()],
    setTonicNote: [1, false, ([t]) => { S.tonic = clamp(toInt(t), 0, 11); return true; }],
    setSingleInterval: [2, false, ([i, cents]) => { setInterval_(toInt(i), toDouble(cents)); return true; }],
    setSingleIntervalEncoded: [1, false, ([code]) => { const c = toInt(code); setInterval_(Math.trunc(c / 10000), c % 10000); return true; }],
    getTonicNote: [0, null, () => S.tonic],
    loadScalaFile: [0, null, () => dialog("scl", (file) => { installScale(file.intervals, file.name); setParam("tuningMode", 0.5); setParam("temperamentPreset", 1.0); return displayName(); })],
    loadKBMFile: [0, null, () => dialog("kbm", () => true)],
    saveScalaFile: [0, null, () => dialog("saveScl", (fileName) => fileName)],
    saveKBMFile: [0, null, () => dialog("saveKbm", (fileName) => fileName)],
    setTemperamentPreset: [1, false, ([i]) => { S.temperament = toInt(i); return true; }],
    getTemperamentPreset: [0, null, () => S.temperament],
    getOctaveStretch: [0, null, () => Math.fround(S.stretch)],
    setOctaveStretch: [1, false, ([x]) => { const v = Math.fround(toDouble(x)); S.stretch = clamp(v, 0.95, 1.25); setParam("octaveStretch", clamp((v - 0.95) / 0.3, 0, 1)); return true; }],
    generateEDO: [2, "[]", ([d, p]) => { const n = clamp(toInt(d), 1, 1000); return list6(edo(n, toDouble(p))); }],
    generateHarmonicSeries: [2, "[]", ([s, e]) => { const a = Math.max(1, toInt(s)); const b = Math.max(a + 1, toInt(e)); return list6(Array.from({ length: b - a + 1 }, (_, k) => 1200 * Math.log2((a + k) / a))); }],
    generateRank2: [3, "[]", ([g, p, c]) => { const gen = toDouble(g); const per = toDouble(p); const n = Math.max(1, toInt(c)); const v = Array.from({ length: n }, (_, k) => ((k * gen) % per + per) % per).sort((x, y) => x - y); return list6([...v, per]); }],
    applyGeneratedScale: [2, false, ([text, name]) => {
      let parsed;
      try { parsed = JSON.parse(String(text)); } catch (e) { return false; }
      if (!Array.isArray(parsed) || parsed.length === 0) return false;
      installScale(parsed.map(toDouble), String(name)); S.engineMode = 1; S.temperament = 10; setParam("tuningMode", 0.5); return true;
    }],
    getEmbeddedTuningList: [0, null, () => typeof S.library === "string" ? S.library : JSON.stringify(S.library.map((e) => ({ id: e.id, name: e.name, category: e.category, description: e.description, noteCount: e.pitches.length, period: Number(e.period.toFixed(1)) })))],
    loadEmbeddedTuning: [1, false, ([id]) => {
      const entry = Array.isArray(S.library) && S.library.find((e) => e.id === String(id));
      if (!entry) return false;
      installScale([...entry.pitches, entry.period], entry.name); S.engineMode = 1; S.temperament = 10;
      setParam("tuningMode", 0.5); setParam("temperamentPreset", 1.0); return true;
    }],
    getEmbeddedTuningCategories: [0, null, () => "[\"Historical\",\"Just Intonation\",\"Equal Divisions\",\"Non-Octave\",\"World\"]"],
    exportTuningHTML: [0, null, () => dialog("exportHtml", (fileName) => fileName)],
    setTooltipsEnabled: [1, false, ([on]) => { S.tooltips = !!on; return true; }],
    getTooltipsEnabled: [0, null, () => S.tooltips],
    triggerNoteOn: [2, false, ([n, v]) => { const note = clamp(toInt(n), 0, 127); const vel = clamp(toDouble(v), 0, 1); noteQueue.push([note, vel]); heldNotes.set(note, 440 * Math.pow(2, (note - 69) / 12)); S.voiceCount = Math.min(32, S.voiceCount + 1); return true; }],
    // A released string rings on: its voice stays in use (tests ring it out through S.voiceCount).

    triggerNoteOff: [1, false, ([n]) => { const note = clamp(toInt(n), 0, 127); noteQueue.push([note, 0]); heldNotes.delete(note); return true; }],
    setGlissCustomDegrees: [2, false, ([lo, hi]) => { S.mask = { low: toInt(lo), high: toInt(hi) }; return true; }],
    getGlissCustomDegrees: [0, null, () => ({ low: S.mask.low, high: S.mask.high })],
    getScaleDegreeCount: [0, null, () => degreeCount()]
  };

  // An edited scale is no longer the scale it was named after.
  function setInterval_(index, cents) {
    if (index > 0 && index < S.intervals.length - 1) S.intervals[index] = cents;
    if (index > 0) S.scaleName = "Custom";
    setParam("tuningMode", 0.5);
  }
  function stepPreset(direction) {
    if (S.presets.length === 0) return S.currentPreset;
    const at = S.presets.indexOf(S.currentPreset);
    const next = at < 0 ? 0 : (at + direction + S.presets.length) % S.presets.length;
    S.currentPreset = S.presets[next];
    return S.currentPreset;
  }
  // A choice {error: reason} is a file the plug-in could not use: the native answers it as is.
  function dialog(which, onChosen) {
    const choice = S.dialogs[which];
    if (choice === null || choice === undefined) return null;
    if (typeof choice === "object" && "error" in choice) return { error: String(choice.error) };
    return onChosen(choice);
  }

  // ------------------------------------------------------------------ transport
  const held = new Set(cfg.hold || []);
  const pending = [];

  function emit(eventId, payload, latency = cfg.latency) {
    const text = JSON.stringify(payload === undefined ? null : payload);
    F.inFlight += 1;
    setTimeout(() => {
      F.inFlight -= 1;
      J.backend.emitByBackend(eventId, text);
    }, latency || 0);
  }

  function invoke({ name, params: args, resultId }) {
    F.calls.push({ name, params: args, seq: ++F.seq });
    const entry = natives[name];
    if (!entry) { F.errors.push("call of unregistered native " + name); return; }
    const answer = () => {
      const [least, failure, handler] = entry;
      const result = args.length < least ? failure : handler(args);
      F.answers.push({ name, result });
      emit("__juce__complete", { promiseId: resultId, result: result === undefined ? null : result });
    };
    if (held.has(name)) pending.push({ name, answer }); else answer();
  }

  J.postMessage = function (text) {
    let message;
    try { message = JSON.parse(text); } catch (e) { F.errors.push("unparsable message " + text); return; }
    const { eventId, payload } = message;
    if (eventId === "__juce__invoke") return invoke(payload);
    // The page listens now: the editor's next tick tells it everything again.
    if (eventId === "pageListening") {
      F.pageListening = (F.pageListening || 0) + 1;
      timer.tonic = -1; timer.tooltipSent = false; timer.count = -1; timer.voices = -1; timer.held = null;
      return;
    }
    const m = /^__juce__(slider|comboBox|toggle)(.*)$/.exec(eventId);
    if (m) return handleRelayEvent(m[1] === "comboBox" ? "combo" : m[1], m[2], payload);
    F.errors.push("unexpected event " + eventId);
  };

  // ------------------------------------------------------------------ test controls
  F.release = (name) => {
    held.delete(name);
    for (const call of pending.filter((c) => c.name === name)) call.answer();
    for (let i = pending.length - 1; i >= 0; --i) if (pending[i].name === name) pending.splice(i, 1);
  };
  F.emit = emit;
  F.hostSet = (id, plain) => setParam(id, toNorm(params[id], plain));
  F.hostSetNormalised = (id, norm) => setParam(id, norm);
  F.plain = (id) => params[id].plain;
  F.normalised = (id) => toNorm(params[id], params[id].plain);
  F.callsOf = (name) => F.calls.filter((c) => c.name === name);
  F.pageSets = (id) => F.paramLog.filter((e) => e.source === "page" && (id === undefined || e.id === id));
  F.openGestures = () => Object.entries(F.touched).filter(([, n]) => n > 0).map(([id]) => id);
  F.holdNative = (name) => held.add(name);
  F.natives = natives;

  // The editor's events, delivered at once as the timer's are (one evaluated script each).
  F.sendEvent = (name, payload) => {
    F.events.push({ name, payload });
    J.backend.emitByBackend(name, JSON.stringify(payload === undefined ? null : payload));
  };

  // The editor timer's steps: an event for what changed since the last tick, nothing else.
  const timer = { tonic: -1, tooltipSent: false, count: -1, tuning: null, voices: -1, held: null, chosenFor: 0 };
  const tuningSignature = () => JSON.stringify([S.intervals, displayName(), S.engineMode, S.temperament, S.stretch]);
  const strikeVelocity = new Map();
  F.timer = timer;
  F.tick = () => {
    if (S.tonic !== timer.tonic) {
      timer.tonic = S.tonic;
      F.sendEvent("tonicChanged", S.tonic);
    }
    if (!timer.tooltipSent) {
      timer.tooltipSent = true;
      F.sendEvent("tooltipsRestored", S.tooltips);
    }
    // The processor's rule, heard through the tick: the custom degrees were chosen for the number
    // of degrees it last saw (the first tick only notes it); another number puts every degree back
    // on, and the page is told first when that undid a choice.
    if (degreeCount() > 0) {
      const chosenFor = timer.chosenFor;
      timer.chosenFor = degreeCount();
      if (chosenFor !== 0 && chosenFor !== degreeCount()) {
        const mask = S.mask && typeof S.mask === "object" ? S.mask : { low: -1, high: -1 };
        const hadChoice = (mask.low | 0) !== -1 || (mask.high | 0) !== -1;
        S.mask = { low: -1, high: -1 };
        if (hadChoice) F.sendEvent("customDegreesReset", degreeCount());
      }
    }
    if (degreeCount() !== timer.count) {
      timer.count = degreeCount();
      F.sendEvent("scaleDegreeCountChanged", timer.count);
    }
    const signature = tuningSignature();
    if (signature !== timer.tuning) {
      if (timer.tuning !== null) F.sendEvent("tuningChanged", true);
      timer.tuning = signature;
    }
    if (S.voiceCount !== timer.voices) {
      timer.voices = S.voiceCount;
      F.sendEvent("voiceCountChanged", S.voiceCount);
    }
    while (noteQueue.length > 0) {
      const [note, velocity] = noteQueue.shift();
      if (velocity > 0) strikeVelocity.set(note, Number(velocity.toFixed(3)));
    }
    const notes = [...heldNotes.keys()].sort((a, b) => a - b);
    const held = {
      notes,
      velocities: notes.map((n) => strikeVelocity.get(n) ?? 1),
      frequencies: notes.map((n) => Number(heldNotes.get(n).toFixed(4)))
    };
    if (JSON.stringify(held) !== timer.held) {
      timer.held = JSON.stringify(held);
      F.sendEvent("heldNotesChanged", held);
    }
  };
})();
