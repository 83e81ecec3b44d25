// The texts of signing in: the three doors (Google, the phone's QR, a phone number), the landing
// question after a Google sign-in, the add-this-computer hand-off and signing out.
export const SIGNIN_TEXTS = {
  "signin.title": "Sign in to Quivlets",
  "signin.expired": "Your session ended. Sign in again.",
  "signin.intro": "Your account is made on your phone. Sign in here with the same account.",
  "signin.doors": "Ways to sign in",

  // Google.
  "signin.google": "Continue with Google",
  "signin.google_wait": "Finish signing in in your browser",
  "signin.google_url": "If your browser did not open, open this address in it:",
  "signin.google_url_label": "Sign-in address",
  "signin.copy": "Copy",
  "signin.copied": "Copied",
  "signin.cancel": "Cancel",
  "signin.back": "Back",

  // What a failed sign-in reads (the flow's own problem).
  "signin.fail.no_sanctuary": "There's no Quivlets account for {masked_email}. Create your account on your phone first.",
  "signin.fail.no_sanctuary_plain":
    "There's no Quivlets account for that address. Create your account on your phone first.",
  "signin.fail.ambiguous_sanctuary":
    "That Google account reaches more than one Quivlets account. Add this computer from your phone instead.",
  "signin.fail.invite_required": "Quivlets needs an invitation for this account. Ask the person who invited you.",
  "signin.fail.account_conflict": "That Google account belongs to another Quivlets account.",
  "signin.fail.sign_in_failed": "Signing in didn't work. Try again.",
  "signin.fail.offline": "This computer can't reach Quivlets right now. Check the network, then try again.",

  // The landing: which account a Google sign-in reached.
  "signin.landing": "Is this your account?",
  "signin.landing_yes": "Yes, that's me",
  "signin.landing_no": "No, sign out",
  "signin.landing_again": "Sign out and sign in again to confirm this account here.",

  // Adding this computer from the phone.
  "signin.phone_qr": "Use your phone",
  "signin.add_help": "Scan this with Quivlets on your phone. Check that it shows the same two pictures.",
  "signin.this_computer": "This computer",
  "signin.new_code": "Show a new code",
  "signin.continue": "Continue",

  // A phone number.
  "signin.phone_number_door": "Use a phone number",
  "signin.phone_number": "Phone number",
  "signin.phone_hint": "With the country code, like +1 415 555 0100",
  "signin.phone_bad": "Use the number with its country code: a + and 7 to 15 digits.",
  "signin.send_code": "Send code",
  "signin.otp_off": "Signing in with a phone number isn't offered yet.",
  "signin.code": "Code",
  "signin.code_sent": "We sent a code of {n} digits. Type it here.",
  "signin.code_bad": "The code is {n} digits.",
  "signin.verify": "Sign in",

  // Signing out.
  "signin.sign_out_title": "Sign out",
  "signin.sign_out_ask": "Sign out of Quivlets on this computer? Your key stays on your phone.",
  "signin.sign_out": "Sign out",
  "signin.sign_out_unheard": "Signed out here; the server couldn't be told.",
  "signin.close": "Close",
} as const;
