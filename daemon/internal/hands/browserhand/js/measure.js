(() => {
  const SECRET = 'input[data-quivlets-secret],textarea[data-quivlets-secret],input[type=password],' +
      'input[autocomplete~="one-time-code"],input[autocomplete^="cc-"],input[autocomplete$="-password"]';
  const rects = [];
  const fields = document.querySelectorAll(SECRET);
  for (let i = 0; i < fields.length; i++) {
    const el = fields[i];
    const b = el.getBoundingClientRect();
    if (!(b.width > 0) || !(b.height > 0)) continue;
    const type = String(el.type || '').toLowerCase();
    const ac = String(el.getAttribute('autocomplete') || '').toLowerCase();
    const ident = String(el.name || '') + ' ' + String(el.id || '');
    let kind = 'other';
    if (type === 'password' || ac.includes('password')) {
      kind = 'password';
    } else if (ac.includes('one-time-code') || /otp|code/i.test(ident)) {
      kind = 'otp';
    } else if (ac.split(/\s+/).some((t) => t.startsWith('cc-'))) {
      kind = 'card';
    }
    const label = String(el.getAttribute('aria-label') || '').slice(0, 60);
    rects.push({id: 'm' + i, kind, x: b.left, y: b.top, w: b.width, h: b.height, label});
  }
  const frames = document.querySelectorAll('iframe,frame');
  for (let i = 0; i < frames.length; i++) {
    const fr = frames[i];
    let readable = false;
    try {
      readable = !!fr.contentDocument;
    } catch (e) {
      readable = false;
    }
    if (readable) continue;
    const b = fr.getBoundingClientRect();
    if (b.width < 20 || b.height < 10) continue;
    rects.push({id: 'f' + i, kind: 'other', x: b.left, y: b.top, w: b.width, h: b.height, label: ''});
  }
  return JSON.stringify({
    host: (location && location.hostname) || '',
    vw: window.innerWidth,
    vh: window.innerHeight,
    rects,
  });
})()
