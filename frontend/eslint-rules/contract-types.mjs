// The records the program sends and takes are written once, in src/shell/contract.gen.ts. A window that
// declares one again drifts from the program unseen, and `x as unknown as Record` silences the compiler's
// check of the contract just as well, as does a Record<string, unknown> handed where a record whose fields
// are all optional (a patch) is expected; this rule refuses all three.
import { readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const GENERATED = 'contract.gen.ts';
const generatedFile = join(here, '..', 'src', 'shell', GENERATED);

/** The names contract.gen.ts exports as types. */
export function generatedNames(source = readFileSync(generatedFile, 'utf8')) {
  return new Set([...source.matchAll(/^export (?:interface|type) (\w+)/gm)].map((m) => m[1]));
}

const isGeneratedFile = (fileName) => basename(fileName) === GENERATED;
const isLoose = (node) => node?.type === 'TSUnknownKeyword' || node?.type === 'TSAnyKeyword';
const isCast = (node) => node?.type === 'TSAsExpression' || node?.type === 'TSTypeAssertion';

/** Whether a type is, or is a union, intersection or array of, a record declared in contract.gen.ts. */
function isContractType(type, checker, seen = new Set()) {
  if (!type || seen.has(type)) return false;
  seen.add(type);
  const symbols = [type.aliasSymbol, type.getSymbol?.()];
  if (symbols.some((s) => s?.getDeclarations?.()?.some((d) => isGeneratedFile(d.getSourceFile().fileName))))
    return true;
  if (type.types) return type.types.some((t) => isContractType(t, checker, seen));
  // Partial<Settings>, Pick<DownloadInfo, ...>: a utility type over a record.
  if (type.aliasTypeArguments?.some((t) => isContractType(t, checker, seen))) return true;
  if (checker.isArrayType?.(type)) return isContractType(checker.getTypeArguments(type)[0], checker, seen);
  return false;
}

/** Without type information: whether a written type names a generated record. */
function namesGenerated(typeNode, names) {
  let found = false;
  const visit = (node) => {
    if (!node || found || typeof node !== 'object') return;
    if (node.type === 'TSTypeReference' && node.typeName.type === 'Identifier' && names.has(node.typeName.name))
      found = true;
    for (const [key, value] of Object.entries(node)) {
      if (key === 'parent') continue;
      if (Array.isArray(value)) value.forEach(visit);
      else if (value && typeof value.type === 'string') visit(value);
    }
  };
  visit(typeNode);
  return found;
}

export const noContractCopies = {
  meta: {
    type: 'problem',
    docs: { description: 'Use the generated contract records instead of declaring or casting around them' },
    messages: {
      copy: "'{{name}}' is a record of src/shell/contract.gen.ts: import it from there (Pick<> it for fewer fields).",
      cast: 'A cast through {{through}} to or from a contract record hides a mismatch with the program.',
      loose:
        'A value of type {{type}} where the contract record {{record}} is expected passes any field, misspelt ones too: type it as the record (or a Partial<> of it).',
    },
    schema: [],
  },
  create(context) {
    if (isGeneratedFile(context.filename)) return {};
    const names = generatedNames();
    const services = context.sourceCode.parserServices;
    const typed = services?.program && services.esTreeNodeToTSNodeMap ? services : null;
    const checker = typed?.program.getTypeChecker();
    const typeOf = (node) => checker.getTypeAtLocation(typed.esTreeNodeToTSNodeMap.get(node));

    const declared = (node) => {
      if (names.has(node.id.name)) context.report({ node: node.id, messageId: 'copy', data: { name: node.id.name } });
    };
    const cast = (node) => {
      const inner = node.expression;
      if (!isCast(inner) || !isLoose(inner.typeAnnotation)) return;
      const hit = typed
        ? isContractType(typeOf(node), checker) || isContractType(typeOf(inner.expression), checker)
        : namesGenerated(node.typeAnnotation, names);
      if (hit)
        context.report({
          node,
          messageId: 'cast',
          data: { through: context.sourceCode.getText(inner.typeAnnotation) },
        });
    };
    // A Record<string, unknown> (or of any) is assignable to a record whose fields are all optional, so a
    // patch built as one is never checked against the contract.
    const looseRecord = (type) =>
      !!type &&
      type.getProperties().length === 0 &&
      ['unknown', 'any'].includes(checker.typeToString(type.getStringIndexType?.() ?? checker.getNeverType?.()));
    const given = (node) => {
      if (!typed || !node || node.type === 'ObjectExpression' || node.type === 'SpreadElement') return;
      const ts = typed.esTreeNodeToTSNodeMap.get(node);
      const expected = ts && checker.getContextualType(ts);
      if (!expected || !isContractType(expected, checker)) return;
      const own = typeOf(node);
      if (!looseRecord(own)) return;
      context.report({
        node,
        messageId: 'loose',
        data: { type: checker.typeToString(own), record: checker.typeToString(expected) },
      });
    };
    return {
      'Property[parent.type="ObjectExpression"]': (node) => given(node.value),
      CallExpression: (node) => node.arguments.forEach(given),
      VariableDeclarator: (node) => given(node.init),
      ReturnStatement: (node) => given(node.argument),
      TSInterfaceDeclaration: declared,
      TSTypeAliasDeclaration: declared,
      TSAsExpression: cast,
      TSTypeAssertion: cast,
    };
  },
};

/** The block that turns the rule on for the given files, with the type information it reads. */
export function contractGuard(files) {
  return {
    files,
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: join(here, '..') } },
    plugins: { contract: { rules: { 'no-copies': noContractCopies } } },
    rules: { 'contract/no-copies': 'error' },
  };
}
