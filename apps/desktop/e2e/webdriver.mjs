// A small W3C WebDriver client over fetch: just what the window tests use.

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`);
    this.status = status;
    this.value = value;
  }
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/** WebDriver's key codes for sendKeys. */
export const KEYS = {
  release: "\uE000",
  enter: "\uE007",
  control: "\uE009",
  shift: "\uE008",
  end: "\uE010",
  home: "\uE011",
};

// The screenshot's paint keeper (see `screenshot`). Often enough that a frame is due well inside
// the driver's wait, and rare enough to cost the page nothing.
const KEEPER_INTERVAL_MS = 50;
// Two opacities of one black pixel: different, so each flip paints a frame, and so faint that
// the pixel darkens by at most two of 255 steps, which no one sees in the picture.
const KEEPER_FAINT = 0.004;
const KEEPER_LESS_FAINT = 0.008;

export class Session {
  constructor(baseUrl, id) {
    this.baseUrl = baseUrl;
    this.id = id;
    // How long one command may take before it counts as hung.
    this.commandLimitMs = COMMAND_LIMIT_MS;
  }

  static async create(baseUrl, capabilities) {
    const value = await request(baseUrl, "POST", "/session", { capabilities });
    return new Session(baseUrl, value.sessionId);
  }

  command(method, path, body) {
    return request(this.baseUrl, method, `/session/${this.id}${path}`, body, this.commandLimitMs);
  }

  /** Runs `script` (a function body) in the page; `args` are its arguments. */
  execute(script, ...args) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  /** Runs an async function body; its promise's value is the result. */
  executeAsync(script, ...args) {
    const body = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (async function () { ${script} }).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ ok: value }), (error) => done({ error: error instanceof Error ? String(error) : error }));`;
    return this.command("POST", "/execute/async", { script: body, args }).then((answer) => {
      if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) {
        throw Object.assign(new Error("page script failed"), { pageError: answer.error });
      }
      return answer?.ok;
    });
  }

  async find(css) {
    const value = await this.command("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT];
  }

  /**
   * Clicks an element. A click that lands on something passing over it (a fading notice, a
   * layout still settling on a loaded machine) is tried again, as a person would, within the
   * bound only a hang reaches; an element that stays covered still fails.
   */
  async click(element) {
    const until = Date.now() + COMMAND_LIMIT_MS;
    for (;;) {
      try {
        return await this.command("POST", `/element/${element}/click`, {});
      } catch (error) {
        const intercepted = error instanceof WebDriverError && error.value?.error === "element click intercepted";
        if (!intercepted || Date.now() > until) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }

  /** Types into an element; KEYS.control and the like stay held until KEYS.release. */
  sendKeys(element, text) {
    return this.command("POST", `/element/${element}/value`, { text });
  }

  /** Presses keys on whatever has the focus: each character of `text` down and up in turn. */
  async pressKeys(text) {
    const actions = [];
    for (const key of text) actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.command("DELETE", "/actions");
  }

  /** Presses a chord: every key down in order, then up in reverse. */
  async chord(...keys) {
    const actions = [
      ...keys.map((value) => ({ type: "keyDown", value })),
      ...keys.reverse().map((value) => ({ type: "keyUp", value })),
    ];
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.command("DELETE", "/actions");
  }

  /**
   * What the window shows, as PNG bytes. The driver answers after the page's next painted frame,
   * and a page where nothing moves (the decoration at rest, reduced motion) paints none, so the
   * answer would never come: while the picture is taken, one corner pixel keeps changing its
   * opacity between two values too faint to see.
   */
  async screenshot() {
    await this.execute(`
      window.__e2ePaintKeeper?.stop();
      const dot = document.createElement("div");
      dot.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;background:#000;" +
        "opacity:${KEEPER_FAINT};pointer-events:none;z-index:2147483647";
      document.documentElement.append(dot);
      let faint = true;
      const timer = setInterval(() => {
        faint = !faint;
        dot.style.opacity = faint ? "${KEEPER_FAINT}" : "${KEEPER_LESS_FAINT}";
      }, ${KEEPER_INTERVAL_MS});
      window.__e2ePaintKeeper = { stop() { clearInterval(timer); dot.remove(); delete window.__e2ePaintKeeper; } };
      return true;`);
    try {
      return Buffer.from(await this.command("GET", "/screenshot"), "base64");
    } finally {
      await this.execute("window.__e2ePaintKeeper?.stop(); return true;");
    }
  }

  url() {
    return this.command("GET", "/url");
  }

  title() {
    return this.command("GET", "/title");
  }

  async delete() {
    try {
      await this.command("DELETE", "");
    } catch {
      // The browser may already be gone.
    }
  }
}

// No WebDriver command of these tests takes this long, however busy the machine (starting the
// sanitizer build's window under load can take a minute); a hang fails instead of stalling.
const COMMAND_LIMIT_MS = 120000;

export async function request(baseUrl, method, path, body, limitMs = COMMAND_LIMIT_MS) {
  const response = await fetch(baseUrl + path, {
    method,
    signal: AbortSignal.timeout(limitMs),
    headers: body === undefined ? undefined : { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).catch((error) => {
    if (error?.name !== "TimeoutError") throw error;
    throw new WebDriverError(0, { error: "no answer", message: `${method} ${path} took over ${limitMs / 1000} s` });
  });
  const text = await response.text();
  let parsed = {};
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(response.status, { message: text });
  }
  if (!response.ok) throw new WebDriverError(response.status, parsed.value);
  return parsed.value;
}
