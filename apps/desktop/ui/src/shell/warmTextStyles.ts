// The window matches a font to each family, size and style, and each fallback for a character its
// fonts lack, the first time a text needs it: a reply's first words laid out in the chat's styles
// for the first time hold the page for tens of milliseconds while that is done. Laying out a
// hidden sample of a chat exchange once the shell is up does that matching before a reply comes.

/** A user message and a streaming reply with reasoning, Markdown text, code and non-ASCII letters. */
export const WARM_SAMPLE =
  '<div class="chat-log"><div class="chat-message role-user"><div class="chat-text">go é Ж 🙂</div></div>' +
  '<div class="chat-message role-assistant">' +
  '<details class="chat-reasoning" open><summary>Thinking</summary>' +
  '<div class="chat-reasoning-text"><span class="md-run">hmm é Ж 🙂</span></div></details>' +
  '<div class="markdown"><p><span class="md-run">tok é Ж 🙂 <strong>b</strong> <em>i</em> <code>c</code></span></p>' +
  '<div class="md-code"><pre><code>code é 🙂</code></pre></div></div>' +
  '<p class="chat-stage">Reading</p><span class="chat-cursor"></span></div></div>';

/** Lays out the sample inside `host`, hidden and off screen, and removes it in the same task. */
export function warmTextStyles(host: HTMLElement) {
  const sample = document.createElement("div");
  sample.setAttribute("aria-hidden", "true");
  sample.style.cssText = "position:absolute;left:-10000px;top:0;width:600px;visibility:hidden";
  sample.innerHTML = WARM_SAMPLE;
  host.append(sample);
  void sample.offsetHeight;
  sample.remove();
}
