// The words the front end shares with the back end besides command names: the app events' type
// words, the error codes, and the reply texts the chat page recognises. Each side's words are read
// from where that side defines them; each broken rule gives one sentence naming the word.
import ts from "typescript";

const quoted = (word) => `"${word}"`;

/**
 * Compares one set of words both ways; returns the problems, each a sentence, in a stable order.
 *
 * - kind: what the words are ("event type", "error code")
 * - backend, frontend: the words of each side
 * - backendPlace, frontendPlace: where each side defines them
 */
export function compareWords({ kind, backend, frontend, backendPlace, frontendPlace }) {
  const back = new Set(backend);
  const front = new Set(frontend);
  const problems = [];
  for (const word of frontend) {
    if (!back.has(word)) {
      problems.push(
        `the front end's ${kind} ${quoted(word)} (${frontendPlace}) is not one the back end has (${backendPlace})`,
      );
    }
  }
  for (const word of backend) {
    if (!front.has(word)) {
      problems.push(
        `the back end's ${kind} ${quoted(word)} (${backendPlace}) is missing from the front end's (${frontendPlace})`,
      );
    }
  }
  return problems;
}

function parse(source, file) {
  const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  return ts.createSourceFile(file, source, ts.ScriptTarget.ES2022, true, kind);
}

function findDeclaration(node, test) {
  if (test(node)) return node;
  return ts.forEachChild(node, (child) => findDeclaration(child, test));
}

/** The member names of the interface `name` in a TypeScript source; null when it has none. */
export function interfaceMembers(source, file, name) {
  const found = findDeclaration(
    parse(source, file),
    (node) => ts.isInterfaceDeclaration(node) && node.name.text === name,
  );
  if (!found) return null;
  return found.members.filter((member) => member.name).map((member) => member.name.text);
}

/** The string literals of the union type alias `name` in a TypeScript source; null when it has none. */
export function unionWords(source, file, name) {
  const found = findDeclaration(
    parse(source, file),
    (node) => ts.isTypeAliasDeclaration(node) && node.name.text === name,
  );
  if (!found) return null;
  const types = ts.isUnionTypeNode(found.type) ? found.type.types : [found.type];
  return types
    .filter((type) => ts.isLiteralTypeNode(type) && ts.isStringLiteral(type.literal))
    .map((type) => type.literal.text);
}

const ESCAPES = { n: "\n", t: "\t", r: "\r", 0: "\0", a: "\x07", b: "\b", f: "\f", v: "\v" };

function unescape(body) {
  return body.replace(/\\(x[0-9a-fA-F]+|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|[0-7]{1,3}|.)/gs, (_, code) => {
    if (code[0] === "x" || code[0] === "u" || code[0] === "U") return String.fromCodePoint(parseInt(code.slice(1), 16));
    if (/^[0-7]+$/.test(code) && code !== "0") return String.fromCodePoint(parseInt(code, 8));
    return ESCAPES[code] ?? code;
  });
}

/**
 * The string literals of a C++ source, with literals that follow each other joined as the
 * compiler joins them, each with the line it starts on. Comments, character literals, digit
 * separators and the lines of preprocessor directives are skipped.
 */
export function cppStringLiterals(source) {
  const texts = [];
  let i = 0;
  let line = 1;
  let open = null; // the literal being joined: { text, line }
  const end = () => {
    if (open) texts.push(open);
    open = null;
  };
  const advance = (to) => {
    for (let k = i; k < to; k++) if (source[k] === "\n") line++;
    i = to;
  };
  while (i < source.length) {
    const rest = source.slice(i, i + 3);
    const c = source[i];
    if (rest.startsWith("//")) {
      const stop = source.indexOf("\n", i);
      advance(stop < 0 ? source.length : stop);
    } else if (rest.startsWith("/*")) {
      const stop = source.indexOf("*/", i + 2);
      advance(stop < 0 ? source.length : stop + 2);
    } else if (c === "#" && /(^|\n)[ \t]*$/.test(source.slice(Math.max(0, i - 200), i))) {
      end();
      let stop = i;
      do {
        stop = source.indexOf("\n", stop + 1);
      } while (stop > 0 && source[stop - 1] === "\\");
      advance(stop < 0 ? source.length : stop);
    } else if (c === "'") {
      // A digit separator follows a digit or a letter of a number; a character literal does not.
      if (/[0-9A-Za-z_]/.test(source[i - 1] ?? "")) {
        advance(i + 1);
      } else {
        const literal = /^'(?:[^'\\\n]|\\.)*'/.exec(source.slice(i));
        advance(i + (literal ? literal[0].length : 1));
        end();
      }
    } else if (
      c === '"' ||
      (/[RLuU8]/.test(c) &&
        /^(?:u8|[LuU])?R?"/.test(source.slice(i, i + 4)) &&
        !/[0-9A-Za-z_]/.test(source[i - 1] ?? ""))
    ) {
      const prefix = /^(?:u8|[LuU])?(R?)"/.exec(source.slice(i, i + 4));
      const start = line;
      let text;
      if (prefix[1] === "R") {
        const head = /^[^(\s]{0,16}\(/.exec(source.slice(i + prefix[0].length));
        const delimiter = head ? head[0].slice(0, -1) : "";
        const bodyAt = i + prefix[0].length + delimiter.length + 1;
        const close = source.indexOf(`)${delimiter}"`, bodyAt);
        const stop = close < 0 ? source.length : close;
        text = source.slice(bodyAt, stop);
        advance(close < 0 ? source.length : close + delimiter.length + 2);
      } else {
        const literal = /^"((?:[^"\\\n]|\\.)*)"/s.exec(source.slice(i + prefix[0].length - 1));
        const body = literal ? literal[1] : "";
        text = unescape(body);
        advance(i + prefix[0].length + (literal ? literal[0].length - 1 : 0));
      }
      if (open) open.text += text;
      else open = { text, line: start };
    } else {
      if (!/\s/.test(c)) end();
      advance(i + 1);
    }
  }
  end();
  return texts;
}

// The members of a record whose text the page may test: a message's content or error, an error's
// message, a reason.
const TEXT_MEMBERS = new Set(["content", "message", "error", "reason"]);
const TEXT_TESTS = new Set(["includes", "startsWith", "endsWith"]);
const PATTERN_TESTS = new Set(["match", "search"]);
const TRIMS = new Set(["trim", "trimStart", "trimEnd"]);
const EQUALS = new Set([
  ts.SyntaxKind.EqualsEqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsEqualsToken,
  ts.SyntaxKind.EqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsToken,
]);

/** Whether an expression reads a text member (`m.content`, `failed.message.trim()`). */
function readsText(node) {
  let at = node;
  while (
    ts.isCallExpression(at) &&
    ts.isPropertyAccessExpression(at.expression) &&
    TRIMS.has(at.expression.name.text)
  ) {
    at = at.expression.expression;
  }
  return ts.isPropertyAccessExpression(at) && TEXT_MEMBERS.has(at.name.text);
}

/** The consts of a source with their initialisers, and the names it imports. */
function namesOf(root) {
  const constants = new Map();
  const imported = new Set();
  const collect = (node) => {
    if (
      ts.isVariableDeclaration(node) &&
      ts.isIdentifier(node.name) &&
      node.initializer &&
      ts.isVariableDeclarationList(node.parent) &&
      node.parent.flags & ts.NodeFlags.Const
    ) {
      constants.set(node.name.text, node.initializer);
    } else if (ts.isImportSpecifier(node) || ts.isImportClause(node) || ts.isNamespaceImport(node)) {
      if (node.name) imported.add(node.name.text);
    }
    ts.forEachChild(node, collect);
  };
  collect(root);
  return { constants, imported };
}

const literalText = (node) =>
  node && (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : null;

/** The text of the const `name` in a page source, when it is declared there as a string. */
export function constantText(source, file, name) {
  return literalText(namesOf(parse(source, file)).constants.get(name));
}

/**
 * The places where a page source compares a message's or an error's text with a fixed text:
 * `x.content.includes("…")` (and startsWith, endsWith), `x.message === "…"`, `/…/.test(x.content)`
 * and `x.content.match(/…/)`, with the text or pattern written in place or as a const of the same
 * file. Each is { file, line, test, text } or { file, line, test: "pattern", pattern }; one with
 * a text imported from another module, which this file does not show, is
 * { file, line, test: "imported", name }.
 */
export function pageTextMatches(source, file) {
  const root = parse(source, file);
  const { constants, imported } = namesOf(root);
  const matches = [];
  const resolve = (node) => (ts.isIdentifier(node) && constants.has(node.text) ? constants.get(node.text) : node);
  const textOf = (node) => literalText(resolve(node));
  const importedName = (node) => (ts.isIdentifier(node) && imported.has(node.text) ? node.text : null);
  const patternOf = (node) => {
    const value = resolve(node);
    if (!ts.isRegularExpressionLiteral(value)) return null;
    const at = value.text.lastIndexOf("/");
    return new RegExp(value.text.slice(1, at), value.text.slice(at + 1));
  };
  const lineOf = (node) => root.getLineAndCharacterOfPosition(node.getStart(root)).line + 1;
  const visit = (node) => {
    if (ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression) && node.arguments.length > 0) {
      const method = node.expression.name.text;
      const receiver = node.expression.expression;
      const [argument] = node.arguments;
      const found = (test, fixed) => {
        const name = importedName(fixed);
        if (name) matches.push({ file, line: lineOf(node), test: "imported", name });
        else if (test === "pattern") {
          const pattern = patternOf(fixed);
          if (pattern) matches.push({ file, line: lineOf(node), test, pattern });
        } else {
          const text = textOf(fixed);
          if (text) matches.push({ file, line: lineOf(node), test, text });
        }
      };
      if (TEXT_TESTS.has(method) && readsText(receiver)) found(method, argument);
      else if (PATTERN_TESTS.has(method) && readsText(receiver)) found("pattern", argument);
      else if (method === "test" && readsText(argument)) found("pattern", receiver);
    } else if (ts.isBinaryExpression(node) && EQUALS.has(node.operatorToken.kind)) {
      for (const [side, other] of [
        [node.left, node.right],
        [node.right, node.left],
      ]) {
        if (!readsText(side)) continue;
        const name = importedName(other);
        const text = textOf(other);
        if (name) matches.push({ file, line: lineOf(node), test: "imported", name });
        else if (text) matches.push({ file, line: lineOf(node), test: "equals", text });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(root);
  return matches;
}

/** A back-end text as it may be written: each {…} of a format string holds a number. */
function written(text) {
  return text.replace(/\{\{|\}\}|\{[^{}]*\}/g, (part) => (part === "{{" ? "{" : part === "}}" ? "}" : "7"));
}

const ACCEPTS = {
  includes: (text, match) => text.includes(match.text),
  startsWith: (text, match) => text.startsWith(match.text),
  endsWith: (text, match) => text.endsWith(match.text),
  equals: (text, match) => text === match.text,
  pattern: (text, match) => match.pattern.test(text),
};

const described = (match) => (match.test === "pattern" ? String(match.pattern) : `${match.test} ${quoted(match.text)}`);

/**
 * The page's text matches that no back-end text meets. texts: the string literals of the back-end
 * sources that write the replies and the errors; places: where they were read from.
 */
export function compareReplyTexts({ matches, texts, places }) {
  const candidates = texts.map(written);
  return matches.flatMap((match) => {
    if (match.test === "imported") {
      return [
        `${match.file}:${match.line} compares a text with ${match.name}, which it imports, so the build cannot read it; ` +
          "write the text or pattern in this file",
      ];
    }
    if (candidates.some((text) => ACCEPTS[match.test](text, match))) return [];
    return [
      `${match.file}:${match.line} compares a text with ${described(match)}, but the back end writes no such text ` +
        `(${places}); reword both sides together`,
    ];
  });
}
