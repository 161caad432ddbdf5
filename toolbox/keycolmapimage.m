function J = keycolmapimage(model, varargin)
%KEYCOLMAPIMAGE  A reconstruction drawn from above and from the side, as an RGB image.
%   J = KEYCOLMAPIMAGE(MODEL)
%   J = KEYCOLMAPIMAGE(MODEL, 'Size', S)
%
%   Draws the points and cameras of MODEL (as KEYCOLMAPREAD returns it) in two
%   panels of S x S pixels side by side (S = 480 by default): on the left seen
%   from above, on the right from the side. Up is the mean of the cameras' up
%   directions (photographs are mostly taken upright), the horizontal axes the
%   principal directions of the points and cameras in the ground plane; the view
%   frames the middle 98 % of the points and all cameras. Points are grey dots,
%   each camera a red dot with a stroke along its viewing direction. A line of
%   text gives the counts. J is S x 2S x 3 uint8, for IMWRITE.
%
%   Example:
%     % after keycolmap(..., OUTDIR) (which writes OUTDIR/model.png itself):
%     %   imwrite(keycolmapimage(keycolmapread(fullfile(OUTDIR, 'model'))), 'model.png');
%     t = linspace(0, 2 * pi, 13); t(end) = [];
%     R = @(a) [sin(a) -cos(a) 0; 0 0 -1; cos(a) sin(a) 0];   % looking at the origin
%     images = struct('R', arrayfun(R, t + pi, 'UniformOutput', false), ...
%                     'C', num2cell([4 * cos(t); 4 * sin(t); zeros(1, 12)], 1));
%     J = keycolmapimage(struct('images', images, 'points', randn(3, 500)));
%
%   See also KEYCOLMAPREAD, KEYCOLMAP.

if nargin < 1 || ~isstruct(model) || ~all(isfield(model, {'images', 'points'}))
  error('keysift:keycolmapimage:badModel', 'keycolmapimage: MODEL must be a structure as keycolmapread returns it');
end
S = 480;
if numel(varargin) == 2 && ischar(varargin{1}) && strcmpi(varargin{1}, 'Size')
  S = varargin{2};
  if ~isnumeric(S) || ~isscalar(S) || ~(S >= 64 && S <= 8192) || S ~= fix(S)
    error('keysift:keycolmapimage:badSize', 'keycolmapimage: ''Size'' must be an integer from 64 to 8192');
  end
elseif ~isempty(varargin)
  error('keysift:keycolmapimage:unknownOption', 'keycolmapimage: the only option is ''Size''');
end
X = double(model.points);
n = numel(model.images);
C = zeros(3, n);
V = zeros(3, n);
up = zeros(3, 1);
for k = 1:n
  C(:, k) = model.images(k).C(:);
  V(:, k) = model.images(k).R(3, :)';
  up = up - model.images(k).R(2, :)';
end
if norm(up) == 0
  up = [0; 0; 1];
end
up = up / norm(up);
% the horizontal axes: principal directions of everything, up taken out
A = [X, C];
centre = median(A, 2);
H = (eye(3) - up * up') * (A - centre);
[E, ~] = eig(H * H');
a1 = E(:, 3);
a2 = cross(up, a1);
J = [panel(X, C, V, centre, a1, a2, S, 'from above'), panel(X, C, V, centre, a1, up, S, 'from the side')];
J = draw_text(J, sprintf('%d cameras, %d points', n, size(X, 2)), 8, S - 22, 2, [60 60 60]);
end

% One view: the world projected onto the axes (P1 right, P2 up on the page).
function J = panel(X, C, V, centre, p1, p2, S, title)
J = 255 * ones(S, S, 3, 'uint8');
u = [p1'; p2'] * (X - centre);
c = [p1'; p2'] * (C - centre);
v = [p1'; p2'] * V;
if isempty(u)
  lo = min(c, [], 2);
  hi = max(c, [], 2);
else
  lo = min([quantile_rows(u, 0.01), c], [], 2);
  hi = max([quantile_rows(u, 0.99), c], [], 2);
end
span = max(max(hi - lo), eps) * 1.1;
mid = (lo + hi) / 2;
scale = (S - 40) / span;
px = @(w) S / 2 + scale * (w(1, :) - mid(1));
py = @(w) S / 2 - scale * (w(2, :) - mid(2));
x = round(px(u));
y = round(py(u));
in = x >= 1 & x <= S & y >= 1 & y <= S;
idx = sub2ind([S S], y(in), x(in));
for ch = 1:3
  plane = J(:, :, ch);
  plane(idx) = 90;
  J(:, :, ch) = plane;
end
len = 0.06 * span;
J = draw_segments(J, px(c), py(c), px(c + len * v), py(c + len * v), [220 30 30], 2);
J = draw_segments(J, px(c), py(c), px(c), py(c), [220 30 30], 6);
J = draw_text(J, title, 8, 8, 2, [60 60 60]);
end

% Each row's Q quantile (nearest rank).
function q = quantile_rows(u, p)
s = sort(u, 2);
q = s(:, min(max(round(p * size(s, 2)), 1), size(s, 2)));
end

%!test
%! % twelve cameras on a circle around a cloud: two panels, cameras drawn in red
%! t = linspace(0, 2 * pi, 13); t(end) = [];
%! R = @(a) [sin(a) -cos(a) 0; 0 0 -1; cos(a) sin(a) 0];
%! images = struct('R', arrayfun(R, t + pi, 'UniformOutput', false), ...
%!                 'C', num2cell([4 * cos(t); 4 * sin(t); zeros(1, 12)], 1));
%! J = keycolmapimage(struct('images', images, 'points', randn(3, 500)), 'Size', 200);
%! assert(size(J), [200 400 3]);
%! assert(isa(J, 'uint8'));
%! red = J(:, :, 1) > 200 & J(:, :, 2) < 80;
%! assert(any(red(:, 1:200)(:)) && any(red(:, 201:400)(:)));

%!error <MODEL must be a structure> keycolmapimage(3)
%!error <'Size' must be an integer> keycolmapimage(struct('images', [], 'points', []), 'Size', 3)
