function C = draw_segments(C, X1, Y1, X2, Y2, colors, width, opacity)
%DRAW_SEGMENTS  Draw anti-aliased straight strokes into an RGB uint8 image.
%   C = DRAW_SEGMENTS(C, X1, Y1, X2, Y2, COLORS, WIDTH, OPACITY) draws the
%   stroke from (X1(k), Y1(k)) to (X2(k), Y2(k)), in 1-based pixel coordinates
%   (x the column, y the row), WIDTH pixels wide with round ends, in the colour
%   COLORS(k,:) (0..255 RGB; one row for all strokes), blended over the image
%   with OPACITY (0..1; default 1). A stroke of zero length is a disc of
%   diameter WIDTH (default 1). A pixel whose centre lies at distance d from the
%   segment is covered by min(max(WIDTH/2 + 0.5 - d, 0), 1) of the stroke, so
%   its edge is anti-aliased over one pixel. Where strokes overlap, a pixel
%   takes the one that covers it most (the later one on a tie), so that
%   crossings show no seam and later strokes lie over earlier ones. Pixels
%   outside the image and strokes with a non-finite end are left out.
if nargin < 7
  width = 1;
end
if nargin < 8
  opacity = 1;
end
X1 = X1(:); Y1 = Y1(:); X2 = X2(:); Y2 = Y2(:);
K = numel(X1);
if K == 0
  return;
end
if size(colors, 1) == 1
  colors = repmat(colors, K, 1);
end
ok = isfinite(X1) & isfinite(Y1) & isfinite(X2) & isfinite(Y2);
% Strokes far outside the image are clipped to a box around it: their visible
% part is the same, and their sampling stays bounded.
[M, N, ~] = size(C);
[X1, Y1, X2, Y2, ok] = clip_to_box(X1, Y1, X2, Y2, ok, 1 - width, N + width, 1 - width, M + width);
idx = find(ok);
if isempty(idx)
  return;
end
% The strokes in chunks of about a million candidate pixels, each chunk blended
% over the result of the one before.
r = width / 2 + 0.5;
len = max(abs(X2(idx) - X1(idx)), abs(Y2(idx) - Y1(idx)));
cost = (len + 2 * r + 2) * (2 * ceil(r * sqrt(2)) + 3);
chunk = [0; find(diff(floor(cumsum(cost) / 1e6)) > 0); numel(idx)];
for c = 1:numel(chunk) - 1
  k = idx(chunk(c) + 1:chunk(c + 1));
  C = draw_chunk(C, X1(k), Y1(k), X2(k), Y2(k), double(colors(k, :)), r, opacity);
end
end

% One chunk of strokes: the candidate pixels of each (a band around the segment
% along its major axis), their coverage, the best stroke per pixel, the blend.
function C = draw_chunk(C, X1, Y1, X2, Y2, colors, r, opacity)
[M, N, ~] = size(C);
K = numel(X1);
horiz = abs(X2 - X1) >= abs(Y2 - Y1);
% u along the major axis, v across it
U1 = X1; V1 = Y1; U2 = X2; V2 = Y2;
U1(~horiz) = Y1(~horiz); V1(~horiz) = X1(~horiz);
U2(~horiz) = Y2(~horiz); V2(~horiz) = X2(~horiz);
du = U2 - U1;
slope = zeros(K, 1);
slope(du ~= 0) = (V2(du ~= 0) - V1(du ~= 0)) ./ du(du ~= 0);
ulo = floor(min(U1, U2) - r);
uhi = ceil(max(U1, U2) + r);
nu = uhi - ulo + 1;
h = ceil(r * sqrt(1 + slope .^ 2) + 0.5);   % half the band across, in pixels
% one entry per (stroke, u)
s = reshape(repelem((1:K)', nu), [], 1);
first = cumsum([1; nu(1:end - 1)]);
u = ulo(s) + (1:numel(s))' - first(s);
umin = min(U1, U2); umax = max(U1, U2);
vc = round(V1(s) + (min(max(u, umin(s)), umax(s)) - U1(s)) .* slope(s));
% one entry per (stroke, u, v)
nv = 2 * h(s) + 1;
t = reshape(repelem((1:numel(s))', nv), [], 1);
firstv = cumsum([1; nv(1:end - 1)]);
v = vc(t) - h(s(t)) + (1:numel(t))' - firstv(t);
s = s(t);
u = u(t);
% distance from the pixel centre to the segment
pu = u - U1(s); pv = v - V1(s);
eu = U2(s) - U1(s); ev = V2(s) - V1(s);
e2 = eu .^ 2 + ev .^ 2;
f = zeros(size(e2));
f(e2 > 0) = min(max((pu(e2 > 0) .* eu(e2 > 0) + pv(e2 > 0) .* ev(e2 > 0)) ./ e2(e2 > 0), 0), 1);
d = hypot(pu - f .* eu, pv - f .* ev);
cover = min(max(r - d, 0), 1);
x = u; y = v;
x(~horiz(s)) = v(~horiz(s)); y(~horiz(s)) = u(~horiz(s));
keep = cover > 0 & x >= 1 & x <= N & y >= 1 & y <= M;
p = y(keep) + M * (x(keep) - 1);
cover = cover(keep);
s = s(keep);
if isempty(p)
  return;
end
% per pixel the stroke that covers it most, the later one on a tie
best = accumarray(p, cover, [M * N 1], @max);
top = cover == best(p);
stroke = accumarray(p(top), s(top), [M * N 1], @max);
p = find(stroke);
a = opacity * best(p);
s = stroke(p);
for c = 1:3
  plane = C(:, :, c);
  plane(p) = uint8(double(plane(p)) .* (1 - a) + colors(s, c) .* a);   % uint8 rounds
  C(:, :, c) = plane;
end
end

% The segments clipped to the box [xlo, xhi] x [ylo, yhi] (Liang-Barsky); OK is
% false for those that miss it.
function [X1, Y1, X2, Y2, ok] = clip_to_box(X1, Y1, X2, Y2, ok, xlo, xhi, ylo, yhi)
dx = X2 - X1; dy = Y2 - Y1;
t0 = zeros(size(X1)); t1 = ones(size(X1));
P = [-dx, dx, -dy, dy];
Q = [X1 - xlo, xhi - X1, Y1 - ylo, yhi - Y1];
for j = 1:4
  par = P(:, j) == 0;
  ok(par & Q(:, j) < 0) = false;
  t = Q(:, j) ./ P(:, j);
  enter = ~par & P(:, j) < 0;
  leave = ~par & P(:, j) > 0;
  t0(enter) = max(t0(enter), t(enter));
  t1(leave) = min(t1(leave), t(leave));
end
ok = ok & t0 <= t1;
nX1 = X1 + t0 .* dx; nY1 = Y1 + t0 .* dy;
X2(ok) = X1(ok) + t1(ok) .* dx(ok); Y2(ok) = Y1(ok) + t1(ok) .* dy(ok);
X1(ok) = nX1(ok); Y1(ok) = nY1(ok);
end
