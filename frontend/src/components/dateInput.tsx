import { currentLocale } from '../i18n/i18n';
import { TypedField } from './typedField';

type Part = 'year' | 'month' | 'day';

const numeric = (locale: string) =>
  new Intl.DateTimeFormat(`${locale}-u-nu-latn`, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    timeZone: 'UTC',
  });

/** The order in which the locale writes a date's numbers: ["day", "month", "year"] for German. */
function order(locale: string): Part[] {
  const parts = numeric(locale).formatToParts(Date.UTC(2027, 0, 5));
  return parts.map((p) => p.type).filter((t): t is Part => t === 'year' || t === 'month' || t === 'day');
}

function iso(year: number, month: number, day: number): string | null {
  if (month < 1 || month > 12 || day < 1) return null;
  if (day > new Date(Date.UTC(year, month, 0)).getUTCDate()) return null;
  return `${String(year).padStart(4, '0')}-${String(month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
}

const WIDTH: Record<Part, number> = { year: 4, month: 2, day: 2 };

/**
 * A date as "YYYY-MM-DD" from what was typed: the ISO form, or the locale's numeric order with any of
 * "/", ".", "-" or spaces between its numbers, or its eight digits alone ("15012027" in British English).
 */
export function parseDate(typed: string, locale: string = currentLocale()): string | null {
  const text = typed.trim();
  const isoForm = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(text);
  if (isoForm) return iso(Number(isoForm[1]), Number(isoForm[2]), Number(isoForm[3]));
  const parts = order(locale);
  let groups: string[];
  if (/^\d{8}$/.test(text)) {
    let at = 0;
    groups = parts.map((p) => text.slice(at, (at += WIDTH[p])));
  } else {
    const m = /^(\d{1,4})[\s./-]+(\d{1,4})[\s./-]+(\d{1,4})\.?$/.exec(text);
    if (!m) return null;
    groups = [m[1], m[2], m[3]];
  }
  const value = (p: Part) => groups[parts.indexOf(p)];
  if (value('year').length !== 4 || value('month').length > 2 || value('day').length > 2) return null;
  return iso(Number(value('year')), Number(value('month')), Number(value('day')));
}

/** The date "YYYY-MM-DD" in the locale's numeric form ("05.01.2027" in German). */
export function formatDate(value: string | null, locale: string = currentLocale()): string {
  const m = value ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(value) : null;
  if (!m) return '';
  return numeric(locale).format(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
}

/** A date typed as numbers, shown in the locale's form; held as "YYYY-MM-DD". */
export function DateInput(props: {
  value: string | null;
  onChange: (v: string) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <TypedField<string | null>
      {...props}
      parse={(typed) => parseDate(typed)}
      show={formatDate}
      onChange={(v) => v && props.onChange(v)}
      class="date"
      size={10}
      maxLength={12}
    />
  );
}
