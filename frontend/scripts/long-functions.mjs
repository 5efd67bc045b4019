#!/usr/bin/env node
// Lists the TypeScript and JavaScript functions longer than a number of lines, one per line:
//   <lines> <path> <name>
// Usage: node frontend/scripts/long-functions.mjs LIMIT FILE...
// The name is the one a reader finds the function by: its own, the variable or property it is assigned to,
// or for a callback the call it is handed to (with that call's first text argument, as test cases have).
import { readFileSync } from 'node:fs';
import ts from 'typescript';

const [limitArg, ...files] = process.argv.slice(2);
const limit = Number(limitArg);
if (!Number.isInteger(limit) || limit <= 0) {
  console.error('usage: long-functions.mjs LIMIT FILE...');
  process.exit(2);
}

function propertyName(name) {
  if (!name) return undefined;
  if (ts.isIdentifier(name) || ts.isPrivateIdentifier(name) || ts.isStringLiteral(name) || ts.isNumericLiteral(name))
    return name.text;
  return undefined;
}

function calleeName(expr) {
  if (ts.isIdentifier(expr)) return expr.text;
  if (ts.isPropertyAccessExpression(expr)) return `${calleeName(expr.expression) ?? '?'}.${expr.name.text}`;
  return undefined;
}

function nameOf(node) {
  const own = propertyName(node.name);
  if (own) return own;
  const parent = node.parent;
  if (ts.isVariableDeclaration(parent) || ts.isPropertyAssignment(parent) || ts.isPropertyDeclaration(parent))
    return propertyName(parent.name) ?? '<anonymous>';
  if (ts.isCallExpression(parent)) {
    const callee = calleeName(parent.expression) ?? '<call>';
    const text = parent.arguments.find((a) => ts.isStringLiteralLike(a));
    return text ? `${callee}(${JSON.stringify(text.text)})` : `${callee}(callback)`;
  }
  return '<anonymous>';
}

for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const kind = file.endsWith('x') ? ts.ScriptKind.TSX : file.endsWith('.ts') ? ts.ScriptKind.TS : ts.ScriptKind.JS;
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  const visit = (node) => {
    if (ts.isFunctionLike(node) && 'body' in node && node.body) {
      const first = source.getLineAndCharacterOfPosition(node.getStart(source)).line;
      const last = source.getLineAndCharacterOfPosition(node.end).line;
      const lines = last - first + 1;
      if (lines > limit) console.log(`${lines} ${file} ${nameOf(node)}`);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
}
