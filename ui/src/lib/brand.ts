/** The product's name, as the title bar and the update dialog show it. */
export const BRAND_NAME = "Ruvex";
