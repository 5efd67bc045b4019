/** The program's web site: the About links, the privacy page and the report page. */
export const SITE = 'https://jorv.app';
