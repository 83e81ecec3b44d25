// Writes jsstringify.json: inputs and what JavaScript's JSON.stringify makes of them, for the
// daemon's own writer to match byte for byte. Run once with `node make_vectors.js > jsstringify.json`.
'use strict';
const inputs = [
  {transcript: 'plain', surface: 'laptop', captured_at: '2023-11-14T22:13:20.123Z'},
  {s: '<script>&amp;</script>'},
  {s: 'line\u2028para\u2029end'},
  {s: '"quoted" \\ back/slash'},
  {s: '\b\f\n\r\t\u0000\u0001\u001f\u007f\u0080\u00a0'},
  {s: 'emoji \u{1F600} and \u00e9\u0301 and \uFEFF bom'},
  {sender_id: 5, sender_name: 'you', conversation_id: '5_7', conversation_kind: 'dm', message_type: 'text',
   from_me: true, edited: false},
  {a: [1, -2, 0, true, false, null, 'x'], o: {}, e: []},
  {n: 9007199254740991, m: -9007199254740991},
  {'key "with" quotes\n': 'v'},
];
const out = inputs.map((v) => ({input: v, output: JSON.stringify(v)}));
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
