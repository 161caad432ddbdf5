function C = draw_segments(C, X1, Y1, X2, Y2, colors)
%DRAW_SEGMENTS  Draw straight segments into an RGB uint8 image.
%   C = DRAW_SEGMENTS(C, X1, Y1, X2, Y2, COLORS) draws the segment from
%   (X1(k), Y1(k)) to (X2(k), Y2(k)), in 1-based pixel coordinates (x the
%   column, y the row), in the colour COLORS(k,:) (uint8 or 0..255 RGB; one row
%   for all segments). Each segment is sampled at steps of at most half a pixel
%   and the samples are rounded to pixels; samples outside the image are
%   dropped. Later segments are drawn over earlier ones.
X1 = X1(:); Y1 = Y1(:); X2 = X2(:); Y2 = Y2(:);
K = numel(X1);
if K == 0
  return;
end
if size(colors, 1) == 1
  colors = repmat(colors, K, 1);
end
ok = isfinite(X1) & isfinite(Y1) & isfinite(X2) & isfinite(Y2);
n = zeros(K, 1);
n(ok) = ceil(2 * max(abs(X2(ok) - X1(ok)), abs(Y2(ok) - Y1(ok)))) + 1;
n = min(n, 100000);   % a segment far outside the image is not sampled without end
seg = reshape(repelem(1:K, n(:).'), [], 1);
if isempty(seg)
  return;
end
first = cumsum([1; n(1:end - 1)]);
t = (1:numel(seg))' - first(seg);
f = t ./ max(n(seg) - 1, 1);
x = round(X1(seg) + f .* (X2(seg) - X1(seg)));
y = round(Y1(seg) + f .* (Y2(seg) - Y1(seg)));
[M, N, ~] = size(C);
in = x >= 1 & x <= N & y >= 1 & y <= M;
x = x(in); y = y(in); seg = seg(in);
p = y + M * (x - 1);
colors = uint8(colors);
for c = 1:3
  plane = C(:, :, c);
  plane(p) = colors(seg, c);
  C(:, :, c) = plane;
end
end
