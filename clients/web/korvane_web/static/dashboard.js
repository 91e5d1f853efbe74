"use strict";
// The dashboard page: draws what the bridge samples and sends the operator's commands.

const PORT_COLOURS = ["#d62728", "#2ca02c", "#9467bd", "#1f77b4"];
const PLOT_SECONDS = 10;
const IR_FULL_SCALE = 65535;
const PATH_MIN_EXTENT_M = 0.5;
// korvane_web stops a drive that is not refreshed for 500 ms: a page that hangs stops the robot.
const DRIVE_REFRESH_MS = 150;
// A dashboard opened with ?token= (korvane_web --token) presents it on its WebSocket too.
const TOKEN = new URLSearchParams(location.search).get("token");

const $ = (id) => document.getElementById(id);
const fixed = (value, digits) => Number(value).toFixed(digits);
const degrees = (radians) => radians * 180 / Math.PI;

let socket = null;
let nextId = 1;
let armed = false;
let speedHistory = [];    // [seconds, [v0, v1, v2, v3]]
let path = [];            // [x, y] in metres
let pathPose = null;
let sampleTimes = [];
// The simulator's top view, when korvane_web has its control socket: the world, the true path and
// pose, and the true pose where the counted path began.
let world = null;
let truthTrail = [];      // [x, y] in metres on the floor
let truePose = null;      // {x, y, theta}
let pathOrigin = null;    // {x, y, theta}, or null: the world's start pose stands in
let limits = null;        // what korvane_web accepts, from its hello: {name: {least, greatest, unit, signed}}
// What the message in the header is about, so that it goes once it no longer holds: a command's
// name for its reply, or one of MESSAGE_TOPICS.
let messageTopic = null;
const MESSAGE_TOPICS = { connection: "connection", arm: "arm", teleopField: "teleop field" };
// korvane_web's refusal of a command from a page that has not armed; arming makes it stale.
const ARM_FIRST = "arm teleop first";

function send(command) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    showMessage("not connected to korvane_web", false, MESSAGE_TOPICS.connection);
    return;
  }
  command.id = nextId++;
  socket.send(JSON.stringify(command));
}

function showMessage(text, ok, topic) {
  const message = $("message");
  message.textContent = text;
  message.className = ok ? "small" : "small bad";
  messageTopic = text ? topic : null;
}

// Takes the message down when it is about one of `topics`.
function clearMessage(...topics) {
  if (messageTopic !== null && topics.includes(messageTopic)) showMessage("", true, null);
}

function setArmed(now) {
  const was = armed;
  armed = now;
  $("arm").checked = armed;
  if (armed) clearMessage(MESSAGE_TOPICS.arm);
  // Without this page's health updates the watchdog switches the emitters off.
  else if (was) clearMessage("ir");
}

// --- drawing -------------------------------------------------------------------------------

function drawSpeeds() {
  const canvas = $("speeds"), g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  if (speedHistory.length === 0) return;
  const now = speedHistory[speedHistory.length - 1][0];
  let limit = 1;
  for (const [, speeds] of speedHistory) for (const v of speeds) limit = Math.max(limit, Math.abs(v));
  limit = Math.ceil(limit);
  const x = (t) => w - (now - t) / PLOT_SECONDS * (w - 40);
  const y = (v) => h / 2 - v / limit * (h / 2 - 10);
  g.strokeStyle = "#ccc"; g.fillStyle = "#666"; g.font = "12px sans-serif";
  for (const v of [-limit, 0, limit]) {
    g.beginPath(); g.moveTo(40, y(v)); g.lineTo(w, y(v)); g.stroke();
    g.fillText(String(v), 4, y(v) + 4);
  }
  PORT_COLOURS.forEach((colour, port) => {
    g.strokeStyle = colour; g.lineWidth = 2; g.beginPath();
    speedHistory.forEach(([t, speeds], i) => {
      if (i === 0) g.moveTo(x(t), y(speeds[port])); else g.lineTo(x(t), y(speeds[port]));
    });
    g.stroke();
    g.fillStyle = colour; g.fillText("port " + port, 50 + port * 70, 14);
  });
}

function drawIr(readings) {
  const canvas = $("ir"), g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, bar = w / readings.length;
  g.clearRect(0, 0, w, h);
  g.font = "12px sans-serif";
  readings.forEach((reading, i) => {
    // Logarithmic: ambient light and a close obstacle differ by three orders of magnitude.
    const height = Math.log1p(reading) / Math.log1p(IR_FULL_SCALE) * (h - 30);
    g.fillStyle = "#ff7f0e";
    g.fillRect(i * bar + 8, h - 16 - height, bar - 16, height);
    g.fillStyle = "#333";
    g.fillText("IR " + (i + 1) + ": " + reading, i * bar + 8, h - 2);
  });
}

function drawPath() {
  const canvas = $("path"), g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  const points = pathPose ? path.concat([[pathPose.x, pathPose.y]]) : path;
  let minX = 0, maxX = 0, minY = 0, maxY = 0;
  for (const [px, py] of points) {
    minX = Math.min(minX, px); maxX = Math.max(maxX, px); minY = Math.min(minY, py); maxY = Math.max(maxY, py);
  }
  const scale = Math.min(w / Math.max(PATH_MIN_EXTENT_M, maxX - minX), h / Math.max(PATH_MIN_EXTENT_M, maxY - minY)) * 0.85;
  const cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
  const sx = (px) => w / 2 + (px - cx) * scale;
  const sy = (py) => h / 2 - (py - cy) * scale;   // y points to the robot's left: up on the screen
  g.strokeStyle = "#eee";
  for (let grid = Math.floor(minX * 10 - 10) / 10; grid <= maxX + 1; grid += 0.1) {
    g.beginPath(); g.moveTo(sx(grid), 0); g.lineTo(sx(grid), h); g.stroke();
  }
  for (let grid = Math.floor(minY * 10 - 10) / 10; grid <= maxY + 1; grid += 0.1) {
    g.beginPath(); g.moveTo(0, sy(grid)); g.lineTo(w, sy(grid)); g.stroke();
  }
  g.strokeStyle = "#1f77b4"; g.lineWidth = 2; g.beginPath();
  points.forEach(([px, py], i) => (i === 0 ? g.moveTo(sx(px), sy(py)) : g.lineTo(sx(px), sy(py))));
  g.stroke();
  g.fillStyle = "#2ca02c"; g.beginPath(); g.arc(sx(0), sy(0), 4, 0, 2 * Math.PI); g.fill();
  if (pathPose) {
    const heading = pathPose.heading, size = 10;
    g.fillStyle = "#d62728"; g.beginPath();
    g.moveTo(sx(pathPose.x) + size * Math.cos(heading), sy(pathPose.y) - size * Math.sin(heading));
    g.lineTo(sx(pathPose.x) + size * Math.cos(heading + 2.5), sy(pathPose.y) - size * Math.sin(heading + 2.5));
    g.lineTo(sx(pathPose.x) + size * Math.cos(heading - 2.5), sy(pathPose.y) - size * Math.sin(heading - 2.5));
    g.fill();
  }
  g.fillStyle = "#666"; g.font = "12px sans-serif"; g.fillText("grid 0.1 m", 4, h - 4);
}

// --- the top view of the simulated world ------------------------------------------------------

const TRUE_COLOUR = "#2ca02c", COUNTED_COLOUR = "#1f77b4", OBSTACLE_COLOUR = "#8d6e63";
const TOP_VIEW_MARGIN_PX = 8;

// A pose counted from where the counting began, on the floor.
function onFloor(origin, x, y, heading) {
  const c = Math.cos(origin.theta), s = Math.sin(origin.theta);
  return { x: origin.x + x * c - y * s, y: origin.y + x * s + y * c, theta: origin.theta + heading };
}

function drawTopPane(canvas, trail, pose, colour, ghost) {
  const g = canvas.getContext("2d");
  const arena = world.arena;
  const scale = (canvas.width - 2 * TOP_VIEW_MARGIN_PX) / arena.width_m;
  const height = Math.round(arena.depth_m * scale + 2 * TOP_VIEW_MARGIN_PX);
  if (canvas.height !== height) canvas.height = height;
  const w = canvas.width, h = canvas.height;
  const sx = (x) => w / 2 + x * scale;
  const sy = (y) => h / 2 - y * scale;   // y points left of the start: up on the screen
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#555"; g.lineWidth = 2;
  g.strokeRect(sx(-arena.width_m / 2), sy(arena.depth_m / 2), arena.width_m * scale, arena.depth_m * scale);
  g.strokeStyle = "#eee"; g.lineWidth = 1;
  for (let x = Math.ceil(-arena.width_m / 2); x < arena.width_m / 2; x += 1) {
    g.beginPath(); g.moveTo(sx(x), sy(arena.depth_m / 2)); g.lineTo(sx(x), sy(-arena.depth_m / 2)); g.stroke();
  }
  for (let y = Math.ceil(-arena.depth_m / 2); y < arena.depth_m / 2; y += 1) {
    g.beginPath(); g.moveTo(sx(-arena.width_m / 2), sy(y)); g.lineTo(sx(arena.width_m / 2), sy(y)); g.stroke();
  }
  const drawn = [];
  g.fillStyle = OBSTACLE_COLOUR;
  for (const box of world.boxes) {
    g.save();
    g.translate(sx(box.x_m), sy(box.y_m));
    g.rotate(-box.yaw_rad);
    g.fillRect(-box.width_m / 2 * scale, -box.depth_m / 2 * scale, box.width_m * scale, box.depth_m * scale);
    g.restore();
    drawn.push(["box", Math.round(sx(box.x_m)), Math.round(sy(box.y_m))]);
  }
  for (const post of world.cylinders) {
    g.beginPath(); g.arc(sx(post.x_m), sy(post.y_m), post.radius_m * scale, 0, 2 * Math.PI); g.fill();
    drawn.push(["cylinder", Math.round(sx(post.x_m)), Math.round(sy(post.y_m))]);
  }
  const line = (points, style, width, dash) => {
    if (points.length < 2) return;
    g.strokeStyle = style; g.lineWidth = width; g.setLineDash(dash); g.beginPath();
    points.forEach(([x, y], i) => (i === 0 ? g.moveTo(sx(x), sy(y)) : g.lineTo(sx(x), sy(y))));
    g.stroke(); g.setLineDash([]);
  };
  // The other pane's path, faint, to compare with.
  line(ghost, "#bbb", 1, [4, 4]);
  line(trail, colour, 2, []);
  if (pose) {
    const radius = world.body_radius_m * scale;
    g.strokeStyle = colour; g.lineWidth = 2; g.fillStyle = colour + "40";
    g.beginPath(); g.arc(sx(pose.x), sy(pose.y), radius, 0, 2 * Math.PI); g.fill(); g.stroke();
    g.beginPath(); g.moveTo(sx(pose.x), sy(pose.y));
    g.lineTo(sx(pose.x) + radius * Math.cos(pose.theta), sy(pose.y) - radius * Math.sin(pose.theta)); g.stroke();
  }
  // For tests and the curious: what the pane shows, in canvas pixels and metres.
  canvas.dataset.obstacles = JSON.stringify(drawn);
  canvas.dataset.pose = pose ? JSON.stringify({ x: pose.x, y: pose.y, theta: pose.theta }) : "";
  canvas.dataset.marker = pose ? JSON.stringify([Math.round(sx(pose.x)), Math.round(sy(pose.y))]) : "";
  canvas.dataset.draws = String(Number(canvas.dataset.draws || 0) + 1);
}

function drawTopView() {
  if (!world) return;
  const origin = pathOrigin || { x: world.start.x_m, y: world.start.y_m, theta: world.start.theta_rad };
  const counted = (pathPose ? path.concat([[pathPose.x, pathPose.y]]) : path)
    .map(([x, y]) => { const p = onFloor(origin, x, y, 0); return [p.x, p.y]; });
  const countedPose = pathPose ? onFloor(origin, pathPose.x, pathPose.y, pathPose.heading) : null;
  const trueTrail = truePose ? truthTrail.concat([[truePose.x, truePose.y]]) : truthTrail;
  drawTopPane($("top-true"), trueTrail, truePose, TRUE_COLOUR, counted);
  drawTopPane($("top-counted"), counted, countedPose, COUNTED_COLOUR, trueTrail);
}

function showTopView(topView) {
  world = topView ? topView.world : null;
  $("top-view").hidden = !world;
  if (!world) return;
  truthTrail = topView.truth_trail;
  pathOrigin = topView.path_origin;
  drawTopView();
}

// --- what the bridge sends -----------------------------------------------------------------

function showState(state) {
  $("health").textContent = "health updates: " + state.health;
  $("health").className = state.health === "sending" ? "good" : (state.health === "off" ? "" : "bad");
  $("motion").textContent = state.motion || "none";
  if (state.error) {
    $("link").textContent = "daemon unreachable: " + state.error;
    $("link").className = "bad";
    return;
  }
  $("link").textContent = "daemon connected";
  $("link").className = "good";
  $("sample").textContent = state.sample;
  sampleTimes.push(state.time);
  sampleTimes = sampleTimes.filter((t) => t > state.time - 2);
  if (sampleTimes.length > 1) {
    $("rate").textContent = fixed((sampleTimes.length - 1) / (state.time - sampleTimes[0]), 1);
  }
  state.velocities.forEach((v, port) => { $("speed-" + port).textContent = fixed(v, 2); });
  state.positions.forEach((count, port) => { $("count-" + port).textContent = count; });
  $("ir-values").textContent = state.ir.join(", ");
  $("odom-x").textContent = fixed(state.odometry.x, 3);
  $("odom-y").textContent = fixed(state.odometry.y, 3);
  $("odom-theta").textContent = fixed(degrees(state.odometry.orientation), 1);
  pathPose = state.path_pose;
  $("path-x").textContent = fixed(pathPose.x, 3);
  $("path-y").textContent = fixed(pathPose.y, 3);
  $("path-heading").textContent = fixed(degrees(pathPose.heading), 1);
  const last = path[path.length - 1];
  if (!last || Math.hypot(pathPose.x - last[0], pathPose.y - last[1]) >= 0.002) path.push([pathPose.x, pathPose.y]);
  speedHistory.push([state.time, state.velocities]);
  speedHistory = speedHistory.filter(([t]) => t > state.time - PLOT_SECONDS);
  drawSpeeds();
  drawIr(state.ir);
  drawPath();
  if (world) {
    pathOrigin = state.path_origin;
    truePose = state.truth;
    if (truePose) {
      const end = truthTrail[truthTrail.length - 1];
      if (!end || Math.hypot(truePose.x - end[0], truePose.y - end[1]) >= 0.002) truthTrail.push([truePose.x, truePose.y]);
      $("true-x").textContent = fixed(truePose.x, 3);
      $("true-y").textContent = fixed(truePose.y, 3);
      $("true-theta").textContent = fixed(degrees(truePose.theta), 1);
    }
    drawTopView();
  }
}

function showReply(reply) {
  if ("armed" in reply) setArmed(reply.armed);
  if (reply.command === "drive_distance" || reply.command === "turn") {
    const item = document.createElement("li");
    item.textContent = reply.text;
    item.className = reply.ok ? "good" : "bad";
    $("answers").prepend(item);
  } else if (reply.text || !reply.ok) {
    const topic = reply.text === ARM_FIRST || reply.command === "arm" ? MESSAGE_TOPICS.arm : reply.command;
    showMessage(reply.text, reply.ok, topic);
  } else {
    // A command that went through: its earlier refusal no longer holds.
    clearMessage(reply.command);
  }
}

function connect() {
  socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
                         (TOKEN === null ? "" : "?token=" + encodeURIComponent(TOKEN)));
  socket.onopen = () => clearMessage(MESSAGE_TOPICS.connection);
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.type === "state") showState(message);
    else if (message.type === "reply") showReply(message);
    else if (message.type === "hello") {
      $("daemon").textContent = message.daemon;
      $("motion-socket").textContent = message.motion_socket;
      path = message.path;
      applyLimits(message.limits);
      showTopView(message.top_view);
    } else if (message.type === "path_reset") { path = []; pathPose = null; truthTrail = []; pathOrigin = null; }
  };
  socket.onclose = () => {
    // A new connection starts disarmed: the operator arms again on purpose.
    setArmed(false);
    holdDrive(false);
    // Nothing here is known until the bridge answers again.
    $("motion").textContent = "unknown";
    $("health").textContent = "health updates: unknown";
    $("health").className = "bad";
    $("link").textContent = "connection to korvane_web lost; retrying";
    $("link").className = "bad";
    setTimeout(connect, 1000);
  };
}

// --- the operator's numbers ----------------------------------------------------------------

function describeLimit(limit) {
  const bounds = limit.least ? limit.least + " to " + limit.greatest : "at most " + limit.greatest;
  return bounds + " " + limit.unit + (limit.signed ? " either way" : "");
}

// The page holds its fields to what korvane_web accepts, which it says in its hello.
function applyLimits(given) {
  limits = given;
  for (const input of document.querySelectorAll("[data-limit]")) {
    const limit = limits[input.dataset.limit];
    if (input.closest("form")) {
      input.min = limit.signed ? -limit.greatest : limit.least;
    }
    input.max = input.closest("form") ? limit.greatest : Math.min(Number(input.max), limit.greatest);
    input.title = describeLimit(limit);
  }
  $("motion-limits").textContent = "Distance " + describeLimit(limits.distance) + " (back when negative) at " +
    describeLimit(limits.drive_speed) + "; angle " + describeLimit(limits.angle) + " (right when negative) at " +
    describeLimit(limits.turn_speed) + ".";
}

// Why the field holds no number to send, or null. A number field's value is "" when it is empty and
// also when what was typed is no number (Number("") would be 0).
function numberProblem(input, name) {
  if (input.validity.badInput || input.value.trim() === "") return name + " is not a number";
  if (!Number.isFinite(Number(input.value))) return name + " " + input.value + " is not a finite number";
  return null;
}

// Why the field's value cannot be sent as it is, or null.
function fieldProblem(input, name) {
  const problem = numberProblem(input, name);
  if (problem !== null || !limits) return problem;
  const limit = limits[input.dataset.limit], value = Number(input.value);
  const size = limit.signed ? Math.abs(value) : value;
  return limit.least <= size && size <= limit.greatest ? null
    : name + " must be " + describeLimit(limit) + ", not " + value;
}

function markField(input, problem) {
  input.classList.toggle("invalid", problem !== null);
  input.setAttribute("aria-invalid", problem !== null ? "true" : "false");
}

// A teleop speed field's value within its field's limits, or null when it holds no number.
function teleopSpeed(input, name) {
  const problem = numberProblem(input, name);
  markField(input, problem);
  if (problem !== null) {
    showMessage(problem + ": teleop drives nothing until it is one", false, MESSAGE_TOPICS.teleopField);
    return null;
  }
  const value = Number(input.value);
  const clamped = Math.min(Number(input.max), Math.max(Number(input.min), value));
  if (clamped !== value) {
    input.value = clamped;
    showMessage(name + " " + value + " is beyond its limits: clamped to " + clamped, true, MESSAGE_TOPICS.teleopField);
  }
  return clamped;
}

// --- operator ------------------------------------------------------------------------------

const KEYS = {
  ArrowUp: "forward", w: "forward", W: "forward",
  ArrowDown: "back", s: "back", S: "back",
  ArrowLeft: "left", a: "left", A: "left",
  ArrowRight: "right", d: "right", D: "right",
};
const held = new Set();
let lastDrive = "0,0";
let heldDrive = null;     // the drive sent while a key or button is held
let refreshTimer = null;

// While the robot drives, the same drive goes out again every DRIVE_REFRESH_MS.
function holdDrive(drive) {
  heldDrive = drive || null;
  if (heldDrive && refreshTimer === null) {
    refreshTimer = setInterval(() => send(Object.assign({}, heldDrive)), DRIVE_REFRESH_MS);
  } else if (!heldDrive && refreshTimer !== null) {
    clearInterval(refreshTimer);
    refreshTimer = null;
  }
}

function updateDrive() {
  const forward = (held.has("forward") ? 1 : 0) - (held.has("back") ? 1 : 0);
  const left = (held.has("left") ? 1 : 0) - (held.has("right") ? 1 : 0);
  const linearSpeed = forward === 0 ? 0 : teleopSpeed($("linear"), "forward speed");
  const angularSpeed = left === 0 ? 0 : teleopSpeed($("angular"), "turn speed");
  // A speed field that holds no number drives nothing; what was held stops.
  const refused = linearSpeed === null || angularSpeed === null;
  const linear = refused ? 0 : linearSpeed * forward;
  const angular = refused ? 0 : angularSpeed * left;
  const drive = linear + "," + angular;
  if (drive === lastDrive) return;
  lastDrive = drive;
  const command = { type: "drive", linear: linear, angular: angular };
  holdDrive(linear !== 0 || angular !== 0 ? command : false);
  send(Object.assign({}, command));
}

function press(direction) {
  if (!armed) { showMessage(ARM_FIRST, false, MESSAGE_TOPICS.arm); return; }
  clearMessage("stop");
  held.add(direction);
  updateDrive();
}

function release(direction) {
  held.delete(direction);
  if (armed) updateDrive();
}

function stop() {
  held.clear();
  lastDrive = "0,0";
  holdDrive(false);
  send({ type: "stop" });
}

function inField(event) {
  return event.target instanceof HTMLInputElement && event.target.type !== "checkbox";
}

document.addEventListener("keydown", (event) => {
  if (inField(event)) return;
  if (event.key === " " || event.key === "Escape") { event.preventDefault(); stop(); return; }
  const direction = KEYS[event.key];
  if (!direction) return;
  event.preventDefault();
  if (!event.repeat) press(direction);
});
document.addEventListener("keyup", (event) => {
  const direction = KEYS[event.key];
  if (direction) release(direction);
});
// A key released while the window has no focus sends no keyup.
window.addEventListener("blur", () => { for (const direction of [...held]) release(direction); });

document.querySelectorAll("[data-key]").forEach((button) => {
  const direction = button.dataset.key;
  button.addEventListener("pointerdown", () => press(direction));
  for (const end of ["pointerup", "pointerleave", "pointercancel"]) {
    button.addEventListener(end, () => { if (held.has(direction)) release(direction); });
  }
});

$("stop").addEventListener("click", stop);
$("pad-stop").addEventListener("click", stop);
$("arm").addEventListener("change", (event) => {
  event.target.checked = armed;   // shows the bridge's answer, not the wish
  send({ type: "arm", armed: !armed });
});
for (const input of [$("linear"), $("angular")]) {
  input.addEventListener("change", () => {
    clearMessage(MESSAGE_TOPICS.teleopField);
    teleopSpeed(input, input.id === "linear" ? "forward speed" : "turn speed");
  });
}
$("ir-on").addEventListener("click", () => send({ type: "ir", on: true }));
$("ir-off").addEventListener("click", () => send({ type: "ir", on: false }));
$("reset-path").addEventListener("click", () => send({ type: "reset_path" }));

function motionForm(id, type, fields) {
  const form = $(id);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const command = { type: type };
    for (const field of fields) {
      const input = form.elements[field];
      const problem = fieldProblem(input, field);
      markField(input, problem);
      if (problem !== null) {
        showMessage(type.replace("_", " ") + " not sent: " + problem, false, id);
        return;
      }
      command[field] = Number(input.value);
    }
    clearMessage(id, "stop");
    send(command);
  });
  form.addEventListener("input", (event) => { markField(event.target, null); clearMessage(id); });
}
motionForm("drive-form", "drive_distance", ["distance", "speed"]);
motionForm("turn-form", "turn", ["angle", "speed"]);

// A page left for another may be kept, frozen, for the back button: its connection would stay
// open and keep the robot fed. Leaving closes it; coming back connects anew, disarmed.
window.addEventListener("pagehide", () => {
  holdDrive(false);
  if (!socket) return;
  socket.onclose = null;
  socket.close();
  socket = null;
});
window.addEventListener("pageshow", (event) => { if (event.persisted) connect(); });

connect();
