function [cams, names] = render_scene(folder, n, photos)
%RENDER_SCENE  Render a scene with depth from N cameras of known pose into FOLDER.
%   [CAMS, NAMES] = RENDER_SCENE(FOLDER, N) writes N views (640 x 480 PNG,
%   view01.png ...) of textured boxes standing on a textured floor before two
%   textured walls, seen from cameras on a smooth arc of 100 degrees around the
%   boxes at heights and aims that vary along it, so that the views see the boxes'
%   faces from different sides. CAMS(k) holds the world-to-camera rotation R
%   (rows: the camera's x right, y down, z forward, in world coordinates, z up),
%   the centre C and the focal length f in pixels (1.2 x the width, the principal
%   point at the image's centre). Each pixel is the mean of 2 x 2 rays, each ray
%   taking the texture of the nearest face it meets. The textures are blobs of
%   three sizes drawn from a fixed seed: the same images on every machine.
%   RENDER_SCENE(FOLDER, N, PHOTOS) takes the faces' textures from the images
%   PHOTOS (a cell of grey or RGB images, used in turn) instead.
W = 640; H = 480; f = 1.2 * W; ss = 2;
faces = scene_faces();
tex = cell(1, numel(faces));
for k = 1:numel(faces)
  if nargin < 3
    tex{k} = texture(k, faces(k).res);
  else
    tex{k} = photo_texture(photos{mod(k - 1, numel(photos)) + 1}, faces(k).res);
  end
end
cams = struct('R', {}, 'C', {}, 'f', {});
names = cell(1, n);
for k = 1:n
  s = (k - 1) / max(n - 1, 1);
  a = (-140 + 100 * s) * pi / 180;
  C = [0.3 + 5.2 * cos(a), 0.8 + 5.2 * sin(a), 1.6 + 0.8 * sin(pi * s)];
  target = [0.3 * cos(2 * pi * s), 0.9 + 0.4 * s, 0.6];
  z = (target - C) / norm(target - C);
  x = cross(z, [0 0 1]); x = x / norm(x);
  y = cross(z, x);
  R = [x; y; z];
  [u, v] = meshgrid(((1:W * ss) - 0.5) / ss, ((1:H * ss) - 0.5) / ss);
  d = [(u(:)' - W / 2) / f; (v(:)' - H / 2) / f; ones(1, numel(u))];
  d = R' * d;
  I = shade(C', d, faces, tex);
  I = reshape(I, H * ss, W * ss);
  I = (I(1:2:end, 1:2:end) + I(2:2:end, 1:2:end) + I(1:2:end, 2:2:end) + I(2:2:end, 2:2:end)) / 4;
  names{k} = sprintf('view%02d.png', k);
  imwrite(uint8(round(255 * I)), fullfile(folder, names{k}));
  cams(k) = struct('R', R, 'C', C, 'f', f);
end
end

% Rectangles: a corner P, two edges U and V (the texture's axes), texels per metre.
function F = scene_faces()
F = struct('P', {}, 'U', {}, 'V', {}, 'res', {});
F(end + 1) = face([-5 -5 0], [10 0 0], [0 10 0], 1024);    % the floor
F(end + 1) = face([-5 4 0], [10 0 0], [0 0 3.5], 1024);    % the back wall
F(end + 1) = face([-4 -5 0], [0 10 0], [0 0 3.5], 1024);   % the left wall
boxes = [-1.2 0.2 0 1.0 1.0 1.0; 1.1 -0.4 0 0.8 0.8 1.6; 0.1 1.9 0 1.6 0.7 0.8; 2.2 1.6 0 0.6 1.2 0.5];
for b = 1:size(boxes, 1)
  o = boxes(b, 1:3); s = boxes(b, 4:6);
  ex = [s(1) 0 0]; ey = [0 s(2) 0]; ez = [0 0 s(3)];
  F(end + 1) = face(o, ex, ez, 512);                  %#ok<AGROW> front
  F(end + 1) = face(o + ey, ex, ez, 512);             %#ok<AGROW> back
  F(end + 1) = face(o, ey, ez, 512);                  %#ok<AGROW> left
  F(end + 1) = face(o + ex, ey, ez, 512);             %#ok<AGROW> right
  F(end + 1) = face(o + ez, ex, ey, 512);             %#ok<AGROW> top
end
end

function f = face(P, U, V, res)
f = struct('P', P(:), 'U', U(:), 'V', V(:), 'res', res);
end

% Blobs of three sizes, periodic (smoothed in the frequency domain), 0.1 ... 0.9
% times a brightness of the face's own: a texture of RES x RES texels.
function T = texture(k, res)
rand('state', 1000 + k);
T = zeros(res);
fr = [0:res / 2, -res / 2 + 1:-1] / res;
[fx, fy] = meshgrid(fr, fr);
for s = [2 6 16]
  N = real(ifft2(fft2(rand(res) - 0.5) .* exp(-2 * pi ^ 2 * s ^ 2 * (fx .^ 2 + fy .^ 2))));
  T = T + N / std(N(:));
end
T = (0.7 + 0.3 * rand()) * (0.5 + 0.4 * tanh(T / 2));
end

% A photograph as a RES x RES grey texture: its largest centred square, resampled.
function T = photo_texture(I, res)
I = double(I);
if max(I(:)) > 1
  I = I / 255;
end
if size(I, 3) == 3
  I = 0.299 * I(:, :, 1) + 0.587 * I(:, :, 2) + 0.114 * I(:, :, 3);
end
m = min(size(I, 1), size(I, 2));
r0 = floor((size(I, 1) - m) / 2);
c0 = floor((size(I, 2) - m) / 2);
t = (0:res - 1) * (m - 1) / (res - 1);
[a, b] = meshgrid(t + c0, t + r0);
T = reshape(sample_clamped(I, a(:)', b(:)'), res, res);
end

function v = sample_clamped(I, a, b)
[h, w] = size(I);
a0 = min(floor(a), w - 2); b0 = min(floor(b), h - 2); fa = a - a0; fb = b - b0;
idx = @(r, c) r + 1 + h * c;
v = (1 - fa) .* (1 - fb) .* I(idx(b0, a0)) + fa .* (1 - fb) .* I(idx(b0, a0 + 1)) ...
    + (1 - fa) .* fb .* I(idx(b0 + 1, a0)) + fa .* fb .* I(idx(b0 + 1, a0 + 1));
end

% The grey level of each ray from C along the columns of D: the nearest face's texture.
function I = shade(C, D, faces, tex)
m = size(D, 2);
best = inf(1, m);
I = 0.5 * ones(1, m);
for k = 1:numel(faces)
  F = faces(k);
  nrm = cross(F.U, F.V);
  den = nrm' * D;
  t = (nrm' * (F.P - C)) ./ den;
  hit = find(t > 1e-6 & t < best);
  if isempty(hit)
    continue;
  end
  X = C + D(:, hit) .* t(hit) - F.P;
  a = (F.U' * X) / (F.U' * F.U);
  b = (F.V' * X) / (F.V' * F.V);
  in = a >= 0 & a <= 1 & b >= 0 & b <= 1;
  hit = hit(in);
  best(hit) = t(hit);
  r = size(tex{k}, 1);
  I(hit) = sample(tex{k}, a(in) * norm(F.U) * r / max(norm(F.U), norm(F.V)), ...
                  b(in) * norm(F.V) * r / max(norm(F.U), norm(F.V)));
end
end

% Bilinear samples of T at texel coordinates (a, b) from 0, repeating beyond its size.
function v = sample(T, a, b)
r = size(T, 1);
a0 = floor(a); b0 = floor(b); fa = a - a0; fb = b - b0;
i0 = mod(a0, r) + 1; i1 = mod(a0 + 1, r) + 1;
j0 = mod(b0, r) + 1; j1 = mod(b0 + 1, r) + 1;
v = (1 - fa) .* (1 - fb) .* T(j0 + r * (i0 - 1)) + fa .* (1 - fb) .* T(j0 + r * (i1 - 1)) ...
    + (1 - fa) .* fb .* T(j1 + r * (i0 - 1)) + fa .* fb .* T(j1 + r * (i1 - 1));
end
