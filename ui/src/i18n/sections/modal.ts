// Texts shared by dialogs and forms.
import { section } from "../define";

export const modal = section({
  en: {
    cancel: "Cancel",
  },
  zh: {
    cancel: "取消",
  },
});
