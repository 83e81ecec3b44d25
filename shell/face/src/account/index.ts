// What other views take from the account: settings' key pane, the sign-out sheet and the devices
// pane, and the key banner above the conversation.
export { DevicesPane } from "./DevicesPane";
export { KeyBanner } from "./KeyBanner";
export { KeyPane } from "./KeyPane";
export { SignOutSheet } from "./SignOutSheet";
